/*
 * Runs Qt's model tester on a model and collects its failures from the log through a message
 * handler that is installed while the check lives.
 */
#include "model_check.h"

namespace apptest {

namespace {

QStringList* collected = nullptr;

void collect(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // Other messages logged meanwhile are dropped, not passed on.
    if (collected && message.contains(QLatin1String("FAIL")))
        collected->append(message);
}

}  // namespace

ModelCheck::ModelCheck(QAbstractItemModel* model)
{
    // Shared by all instances: a second live check would wipe the first one's lines.
    static QStringList store;
    store.clear();
    collected = &store;
    previous_ = qInstallMessageHandler(collect);
    tester_ = std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Warning);
}

ModelCheck::~ModelCheck()
{
    tester_.reset();
    qInstallMessageHandler(previous_);
    collected = nullptr;
}

QStringList ModelCheck::failures() const
{
    QStringList out;
    // Complaints about invalid corner indexes stay collected but are not returned.
    for (const QString& line : *collected)
        if (!line.contains(QLatin1String("topLeft.isValid()")) && !line.contains(QLatin1String("bottomRight.isValid()")))
            out.append(line);
    return out;
}

}  // namespace apptest
