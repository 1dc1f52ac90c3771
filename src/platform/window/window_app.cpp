// The entry points of the window module (libzarn_window_qt.so): the loop of
// a program that shows windows, whose application object is a QApplication,
// and the Qt Widgets window system. Everything else in the module is hidden.
#include "platform/loop/loop.h"
#include "platform/loop/loop_qt_app.h"
#include "platform/window/window.h"

#include <QApplication>

#define ZARN_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

ZARN_MODULE_ENTRY void zarn_window_qt_loop_init(int* argc, char** argv) {
    platform::LoopInitApplication(*argc, argv, true,
                                  [](int& c, char** v) -> QCoreApplication* { return new QApplication(c, v); });
}

ZARN_MODULE_ENTRY platform::WindowSystem* zarn_window_qt_system() { return platform::QtWindowSystem(); }
