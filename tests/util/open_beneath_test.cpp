// Opening beneath the working directory, by the kernel's resolution and by
// the component walk of older kernels, over real links to outside.
#include "util/open_beneath.h"

#include "support/outside_links.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace zarn::util;

namespace {

using Opener = int (*)(const char*, int, mode_t);

struct Way {
    const char* what;
    Opener open;
    bool follows_inside_links;  // the walk refuses every link
};

const Way kWays[] = {
    {"openat2", OpenBeneath, true},
    {"walk", OpenBeneathByWalk, false},
};

// The name of `file` under each kind of link, opened for reading, for
// writing and created: an escape fails as an escape and leaves the outside
// directory as it was.
TEST(OpenBeneath, LinksOutOfTheDirectoryAreNeverFollowed) {
    for (const Way& way : kWays) {
        for (const LinkCase& c : LinkCases()) {
            SCOPED_TRACE(std::string(way.what) + ": " + c.what);
            TempDir work;
            work.Enter();
            OutsideDir out({"f"}, "outside");
            const auto before = out.Snapshot();
            std::string name = MakeLink(c, out, "f");
            if (name.rfind("sub\\", 0) == 0) name[3] = '/';
            const bool refused = c.escapes || !way.follows_inside_links;
            for (int flags : {O_RDONLY, O_RDWR | O_TRUNC, O_WRONLY | O_CREAT, O_PATH}) {
                SCOPED_TRACE(flags);
                errno = 0;
                int fd = way.open(name.c_str(), flags, 0644);
                if (refused) {
                    EXPECT_EQ(fd, -1);
                    EXPECT_TRUE(LeadsOutside(errno)) << std::strerror(errno);
                } else {
                    EXPECT_GE(fd, 0) << std::strerror(errno);
                }
                if (fd >= 0) close(fd);
            }
            EXPECT_EQ(UnlinkBeneath("sub/f") == 0, c.through_dir && !c.escapes);
            EXPECT_EQ(out.Snapshot(), before);
        }
    }
}

TEST(OpenBeneath, NamesThatClimbOutOrStartAtTheRootAreRefused) {
    TempDir work;
    work.Enter();
    std::filesystem::create_directory("d");
    WriteFileBytes("d/f", "x");
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.what);
        for (const char* name : {"../f", "d/../../f", "/etc/passwd"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(way.open(name, O_RDONLY, 0), -1);
            EXPECT_TRUE(LeadsOutside(errno)) << std::strerror(errno);
        }
        for (const char* name : {"d/f", "./d/f", "d//f"}) {
            SCOPED_TRACE(name);
            int fd = way.open(name, O_RDONLY, 0);
            EXPECT_GE(fd, 0) << std::strerror(errno);
            if (fd >= 0) close(fd);
        }
        errno = 0;
        EXPECT_EQ(way.open("d/missing", O_RDONLY, 0), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_TRUE(ResolvesBeneath("d/missing"));
    EXPECT_FALSE(ResolvesBeneath("../x"));
}

}  // namespace
