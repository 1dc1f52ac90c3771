// The floor of the driver's start-up: a Qt Core program that does the least
// a driver must before its line is open: make its event loop, open the
// serial device raw and non-blocking, watch it, and say so on stdout.
//
//   qtcore_floor DEVICE
#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QCoreApplication app(argc, argv);
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    QSocketNotifier watch(fd, QSocketNotifier::Read);
    QObject::connect(&watch, &QSocketNotifier::activated, [fd] {
        char buf[256];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    std::signal(SIGTERM, [](int) { _exit(0); });
    std::printf("line open\n");
    std::fflush(stdout);
    return app.exec();
}
