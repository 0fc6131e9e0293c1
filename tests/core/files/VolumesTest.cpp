// The volumes a user browses, from the kernel's mount table.
#include "files/Volumes.h"

#include "CaseTitle.h"

#include <gtest/gtest.h>

namespace sveltor {
namespace {

// One mount table as the kernel lists it, with the mount points ParseVolumes must give for it in
// that order; Title names the case through TCaseTitle.
struct TVolumeCase {
    const char* Title;
    const char* Mounts;
    std::vector<std::string> Volumes;
};

class Volumes : public testing::TestWithParam<TVolumeCase> {};

TEST_P(Volumes, AreTheOnesAUserBrowses) {
    // The whole list is compared, so both the order and every entry left out are checked.
    EXPECT_EQ(ParseVolumes(GetParam().Mounts), GetParam().Volumes);
}

// An empty table still gives "/". proc, sysfs and tmpfs mounts are left out, even the tmpfs under
// /media. "\040" in a mount point comes back as a space. /var on its own disk is not listed,
// though /home and the media mounts are.
INSTANTIATE_TEST_SUITE_P(
    Cases, Volumes,
    testing::Values(TVolumeCase{"RootAlways", "", {"/"}},
                    TVolumeCase{
                        "PseudoFileSystemsLeftOut",
                        "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
                        "/dev/sda1 / ext4 rw 0 0\ntmpfs /media/ram tmpfs rw 0 0\n",
                        {"/"}},
                    TVolumeCase{"SeparateHomeAndRemovableMedia",
                                "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /home ext4 rw 0 0\n"
                                "/dev/sdb1 /media/u/STICK vfat rw 0 0\n/dev/sdc1 "
                                "/run/media/u/My\\040Disk exfat rw 0 0\n"
                                "/dev/sda3 /var ext4 rw 0 0\n",
                                {"/", "/home", "/media/u/STICK", "/run/media/u/My Disk"}}),
    test::TCaseTitle());

// The match is on whole folders: "/home" begins the text "/homework" but does not hold it, so that
// directory falls to "/". A directory that is itself a mount point lies on that mount.
TEST(Volumes, DirectoryLiesOnTheLongestMountThatHoldsIt) {
    const std::vector<std::string> volumes = {"/", "/home", "/media/u/STICK"};
    EXPECT_EQ(VolumeOf("/home/u/Music", volumes), "/home");
    EXPECT_EQ(VolumeOf("/homework", volumes), "/");
    EXPECT_EQ(VolumeOf("/media/u/STICK", volumes), "/media/u/STICK");
}

} // namespace
} // namespace sveltor
