// Inside the platform layer only: the window system makes the application
// object (QApplication, which needs Qt Widgets) and hands it to the loop, so
// that the loop itself links Qt Core alone.
#pragma once

class QCoreApplication;

namespace platform {

// Creates the loop with the application object that make returns; gui tells
// whether windows can be shown. Nothing happens when the loop exists already.
using MakeApplication = QCoreApplication* (*)(int& argc, char** argv);
void LoopInitApplication(int& argc, char** argv, bool gui, MakeApplication make);

}  // namespace platform
