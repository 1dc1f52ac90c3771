// The loop of a program that shows windows: its application object is a
// QApplication, made here so that the loop library needs Qt Core only.
#include "platform/loop/loop.h"
#include "platform/loop/loop_qt_app.h"
#include "platform/window/window.h"

#include <QApplication>

namespace platform {

void LoopInitWithWindows(int& argc, char** argv) {
    LoopInitApplication(argc, argv, true, [](int& c, char** v) -> QCoreApplication* { return new QApplication(c, v); });
}

}  // namespace platform
