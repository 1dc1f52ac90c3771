// A serial device's identity: its device number, and for a USB adapter the
// attributes sysfs shows on the USB device above its tty.
#include "platform/serial/comm.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

// The first line of a sysfs attribute file; empty when there is none.
std::string Attribute(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string sysfs_root = "/sys";

}  // namespace

void SetSysfsRoot(const std::string& root) { sysfs_root = root; }

bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b) {
    if (a.usb_vendor != b.usb_vendor || a.usb_product != b.usb_product) return false;
    if (!a.usb_serial.empty() || !b.usb_serial.empty()) return a.usb_serial == b.usb_serial;
    return a.rdev == b.rdev && a.pseudo_terminal == b.pseudo_terminal;
}

DeviceIdentity IdentifyCharDevice(dev_t rdev) { return IdentifyCharDevice(rdev, sysfs_root); }

std::string DescribeDevice(const DeviceIdentity& d) {
    char text[64];
    std::snprintf(text, sizeof text, "%u:%u", major(dev_t(d.rdev)), minor(dev_t(d.rdev)));
    std::string s = text;
    if (!d.usb_vendor.empty() || !d.usb_product.empty()) s += " USB " + d.usb_vendor + ":" + d.usb_product;
    if (!d.usb_serial.empty()) s += " serial " + d.usb_serial;
    return s;
}

DeviceIdentity IdentifyCharDevice(dev_t rdev, const std::string& sys_root) {
    DeviceIdentity d;
    d.rdev = uint64_t(rdev);
    // Unix98 pseudo-terminal slaves (sysfs shows no device above them).
    d.pseudo_terminal = major(rdev) >= 136 && major(rdev) <= 143;
    char link[64];
    std::snprintf(link, sizeof link, "/dev/char/%u:%u", major(rdev), minor(rdev));
    char resolved[PATH_MAX];
    char root[PATH_MAX];
    if (!realpath((sys_root + link).c_str(), resolved) || !realpath(sys_root.c_str(), root)) return d;
    std::string dir = resolved, top = root;
    // Up from the tty to the USB device it hangs off, within sys_root.
    while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
        if (!Attribute(dir, "idVendor").empty()) {
            d.usb_vendor = Attribute(dir, "idVendor");
            d.usb_product = Attribute(dir, "idProduct");
            d.usb_serial = Attribute(dir, "serial");
            d.pseudo_terminal = false;
            break;
        }
        dir.erase(dir.rfind('/'));
    }
    return d;
}

}  // namespace platform
