#pragma once
// Runs QAbstractItemModelTester over a model and collects its complaints.
// Repainting everything is announced with two invalid indexes, which the
// tester reports as a fault; those reports are left out.

#include <QAbstractItemModelTester>
#include <QStringList>
#include <memory>

namespace apptest {

class ModelCheck {
public:
    explicit ModelCheck(QAbstractItemModel* model);
    ~ModelCheck();
    // Complaints so far, other than the announced full repaints.
    QStringList failures() const;

private:
    std::unique_ptr<QAbstractItemModelTester> tester_;
    QtMessageHandler previous_;
};

}  // namespace apptest
