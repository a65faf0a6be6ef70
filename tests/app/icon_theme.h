#pragma once
// A private icon theme for the tests: a few coloured squares under the
// names the classes ask the desktop's theme for, so icon look-ups do not
// depend on what the machine has installed.

#include <QColor>
#include <QString>

#include "test_support.h"

namespace apptest {

class TestIconTheme {
public:
    TestIconTheme();
    ~TestIconTheme();
    // The colour of the named icon's pixels.
    static QColor colorOf(const QString& name);

private:
    lutest::TempDir dir_;
    QStringList oldPaths_;
    QString oldName_;
};

}  // namespace apptest
