// The file-system lists on real temporary folder trees.
#include "FileCtrls.h"

#include "Ansi.h"
#include "CaseTitle.h"
#include "Palettes.h"
#include "TestFiles.h"
#include "files/Exception.h"
#include "files/Volumes.h"

#include <QTest>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sveltor {
namespace {

using test::TTempDir;

// Returns an empty string when getcwd fails, for example once the current directory has been
// removed, so a comparison with a folder path fails instead of reading an unset buffer.
std::string Cwd() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// Keeps the process's current directory as the test found it.
class TKeepCwd {
public:
    // Records the current directory at construction, because the list boxes change the process's
    // current directory when they are given a folder.
    TKeepCwd() : FOld(Cwd()) {}
    // The result of chdir is discarded; the `!` before the void cast keeps the unused-result
    // warning quiet, and if the old folder is gone the process simply stays where it is.
    ~TKeepCwd() { (void)!::chdir(FOld.c_str()); }

private:
    std::string FOld;
};

// One byte is enough, since the lists look only at the name and kind of each entry.
void Touch(const std::string& path) {
    test::WriteBytes(path, {'x'});
}

// Reads each row's Qt::UserRole data, the raw bytes of the entry, rather than its shown text, so
// names that are not UTF-8 compare byte for byte.
std::vector<std::string> Names(const QListWidget& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.count(); ++i)
        names.push_back(list.item(i)->data(Qt::UserRole).toByteArray().toStdString());
    return names;
}

// Keep is declared before Dir, so the current directory is recorded before the temporary folder
// exists and is restored only after Dir has been destroyed.
class FileList : public testing::Test {
protected:
    TKeepCwd Keep;
    TTempDir Dir;
    void SetUp() override {
        // Each entry meets one rule of the list: names that differ only in the case of the
        // extension, a name without a dot, a hidden name, a name that is not UTF-8, a folder, a
        // fifo, a symlink to a regular file that is listed, and a symlink to nothing that is not.
        for (const char* name : {"b.mid", "A.MID", "c.Mid", "notes.txt", "README", ".hidden.mid",
                                 "\xE6\x9B\xB2.mid", "\xFF\xFE.mid"})
            Touch(Dir / name);
        ::mkdir((Dir / "folder.mid").c_str(), 0777);
        ::mkfifo((Dir / "pipe.mid").c_str(), 0666);
        ::symlink((Dir / "b.mid").c_str(), (Dir / "link.mid").c_str());
        ::symlink((Dir / "gone").c_str(), (Dir / "dangling.mid").c_str());
    }
};

TEST_F(FileList, ListsRegularVisibleFilesThatMatchSorted) {
    TFileListBox list(nullptr);
    list.SetDirectory(Dir.Path());
    // Setting the folder also moves the process's current directory into it.
    EXPECT_EQ(Cwd(), Dir.Path()) << "the process's current directory follows";
    EXPECT_EQ(list.Mask(), "*.*");
    EXPECT_EQ(Names(list),
              (std::vector<std::string>{"A.MID", "b.mid", "c.Mid", "link.mid", "notes.txt",
                                        "README", "\xE6\x9B\xB2.mid", "\xFF\xFE.mid"}))
        << "*.* takes names without a dot too";
    list.SetMask("*.mid");
    EXPECT_EQ(Names(list), (std::vector<std::string>{"A.MID", "b.mid", "c.Mid", "link.mid",
                                                     "\xE6\x9B\xB2.mid", "\xFF\xFE.mid"}))
        << "case ignored";
    // Row 4 of the *.mid list is the multi-byte UTF-8 name, whose shown text is those same bytes
    // read as UTF-8.
    EXPECT_EQ(list.item(4)->text(), QString::fromUtf8("\xE6\x9B\xB2.mid"));
}

TEST_F(FileList, NameThatIsNotUtf8IsSelectedByteForByte) {
    TFileListBox list(nullptr);
    list.SetDirectory(Dir.Path());
    list.SetMask("*.mid");
    // The list must be sized and shown so that visualItemRect gives real on-screen geometry for
    // the click.
    list.resize(300, 400);
    list.show();
    const auto names = Names(list);
    // If the name is missing, find returns end and row equals count, so the ASSERT stops the test
    // before item(row) could be null.
    const int row = int(std::find(names.begin(), names.end(), "\xFF\xFE.mid") - names.begin());
    ASSERT_LT(row, list.count());
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      list.visualItemRect(list.item(row)).center());
    // The chosen path keeps the exact bytes of the name, and the file is still found on disk under
    // it.
    EXPECT_EQ(list.FileName(), Dir / "\xFF\xFE.mid");
    EXPECT_TRUE(test::Exists(list.FileName()));
}

// Names are shown as file managers show them: UTF-8 as it is; a Shift-JIS name from a
// Japanese Mac as the characters it means; anything else with each unreadable byte as
// \xNN, never a row of identical replacement characters.
TEST(NamesShown, AreReadableWhateverTheirEncoding) {
    // Each case pairs the raw bytes of a name with the UTF-8 text FromAnsi must make of them.
    const struct {
        const char* Bytes;
        const char* Shown; // UTF-8
    } cases[] = {
        {"\xE6\x9B\xB2.mid", "\xE6\x9B\xB2.mid"}, // 曲.mid in UTF-8
        {"\x8B\xC8.mid", "\xE6\x9B\xB2.mid"},     // 曲.mid in Shift-JIS
        {"\x83\x5C\x83\x93\x83\x4F.MID", "\xE3\x82\xBD\xE3\x83\xB3\xE3\x82\xB0.MID"}, // ソング
        {"\xFF\xFE.mid", "\\xFF\\xFE.mid"},
        {"caf\xC3\xA9\xFF.mid", "caf\xC3\xA9\\xFF.mid"}, // readable UTF-8 kept beside
        {"Song.mid", "Song.mid"},
    };
    // The raw bytes are streamed as the failure message so that a failing case can be told apart
    // from the others.
    for (const auto& c : cases)
        EXPECT_EQ(FromAnsi(c.Bytes).toStdString(), c.Shown) << c.Bytes;
}

TEST_F(FileList, UserSelectionRaisesOnClickAndReloadsDoNot) {
    TFileListBox list(nullptr);
    int clicks = 0;
    list.OnClick = [&](QObject*) { ++clicks; };
    list.SetDirectory(Dir.Path());
    list.resize(300, 400);
    list.show();
    // Before any click no row is current, so FileName is empty.
    EXPECT_EQ(list.FileName(), "") << "nothing selected";

    // In the *.* list A.MID is row 0 and b.mid is row 1.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      list.visualItemRect(list.item(1)).center());
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(list.FileName(), Dir / "b.mid");
    list.setFocus();
    // A key that moves the current row counts as a user selection, just as a click does.
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(list.FileName(), Dir / "c.Mid");

    // The mask is already *.*, so the list is not rebuilt and the selection stays.
    list.SetMask("*.*");
    EXPECT_EQ(list.FileName(), Dir / "c.Mid") << "the same mask does nothing";
    list.SetMask("*.mid");
    // A different mask rebuilds the list, and the rebuild drops the current row.
    EXPECT_EQ(list.FileName(), "") << "a reload clears the selection";
    Touch(Dir / "new.mid");
    list.Update();
    // Seven rows: the six *.mid entries listed earlier plus new.mid.
    EXPECT_EQ(list.count(), 7);
    // Neither the mask change nor Update counts as a user selection.
    EXPECT_EQ(clicks, 2) << "no reload raises OnClick";
}

TEST_F(FileList, FolderRemovedWhileShownListsNothing) {
    TFileListBox list(nullptr);
    TTempDir other;
    Touch(other / "x.mid");
    list.SetDirectory(other.Path());
    ASSERT_EQ(list.count(), 1);
    // The process leaves the folder first, since SetDirectory moved the current directory into it.
    ASSERT_EQ(::chdir("/"), 0);
    ASSERT_EQ(::unlink((other / "x.mid").c_str()), 0);
    ASSERT_EQ(::rmdir(other.Path().c_str()), 0);
    // Update on a folder that has vanished empties the list without throwing, whereas SetDirectory
    // to a missing folder throws EInOutError.
    list.Update();
    EXPECT_EQ(list.count(), 0);
    EXPECT_THROW(list.SetDirectory(Dir / "missing"), EInOutError);
}

// The directory list starts from the process's current directory, so SetUp moves into Dir as its
// last step.
class DirectoryList : public testing::Test {
protected:
    TKeepCwd Keep;
    TTempDir Dir;
    void SetUp() override {
        ::mkdir((Dir / "b").c_str(), 0777);
        ::mkdir((Dir / "A").c_str(), 0777);
        ::mkdir((Dir / ".hidden").c_str(), 0777);
        ::mkdir((Dir / "\xE6\x9B\xB2").c_str(), 0777);
        // A regular file, which must never be shown as a subfolder.
        Touch(Dir / "file");
        ASSERT_EQ(::chdir(Dir.Path().c_str()), 0);
    }
};

// The rows are "/", then each ancestor of Dir, then Dir itself, then its visible subfolders
// ignoring case; for a Dir of "/tmp/x" the loop adds "/tmp" and stops at npos.
TEST_F(DirectoryList, ShowsAncestorsAndSubfoldersFromTheCurrentDirectory) {
    TDirectoryListBox list(nullptr);
    EXPECT_EQ(list.Directory(), Dir.Path());
    std::vector<std::string> expected = {"/"};
    for (std::size_t slash = Dir.Path().find('/', 1); slash != std::string::npos;
         slash = Dir.Path().find('/', slash + 1))
        expected.push_back(Dir.Path().substr(0, slash));
    expected.push_back(Dir.Path());
    for (const char* sub : {"A", "b", "\xE6\x9B\xB2"})
        expected.push_back(Dir / sub);
    EXPECT_EQ(Names(list), expected);
    // All five entries made in SetUp exist on disk, so the three subfolder rows come from
    // filtering and not from missing folders.
    EXPECT_EQ(test::ListNames(Dir.Path()).size(), 5u);
    // The current row is the folder the list stands in.
    EXPECT_EQ(list.currentItem()->data(Qt::UserRole).toByteArray().toStdString(), Dir.Path());
}

TEST_F(DirectoryList, SettingMovesCwdFileListAndRaisesOnChange) {
    TDirectoryListBox list(nullptr);
    TFileListBox files(nullptr);
    list.FileList = &files;
    int changes = 0;
    list.OnChange = [&](QObject*) { ++changes; };

    // An empty string is ignored, and so is setting the folder the list already shows; neither
    // raises OnChange.
    list.SetDirectory("");
    list.SetDirectory(Dir.Path());
    EXPECT_EQ(changes, 0) << "empty or unchanged: nothing happens";

    // A relative name is resolved against the current directory, which is Dir.
    list.SetDirectory("\xE6\x9B\xB2"); // relative to the current directory
    EXPECT_EQ(list.Directory(), Dir / "\xE6\x9B\xB2");
    EXPECT_EQ(Cwd(), Dir / "\xE6\x9B\xB2");
    // The linked file list follows the directory list.
    EXPECT_EQ(files.Directory(), Dir / "\xE6\x9B\xB2");
    EXPECT_EQ(changes, 1);

    // ".." resolves to the absolute path of Dir, not to a path that still ends in "..".
    list.SetDirectory("..");
    EXPECT_EQ(list.Directory(), Dir.Path());
    EXPECT_EQ(changes, 2);
}

TEST_F(DirectoryList, FolderThatCannotBeEnteredChangesNothing) {
    TDirectoryListBox list(nullptr);
    int changes = 0;
    list.OnChange = [&](QObject*) { ++changes; };
    // A folder that does not exist and a regular file are both refused, and neither the list, the
    // current directory nor OnChange is touched.
    for (const std::string& bad : {Dir / "missing", Dir / "file"})
        EXPECT_THROW(list.SetDirectory(bad), EInOutError) << bad;
    EXPECT_EQ(list.Directory(), Dir.Path());
    EXPECT_EQ(Cwd(), Dir.Path());
    EXPECT_EQ(changes, 0);
}

TEST_F(DirectoryList, DoubleClickAndEnterMoveToAnEntry) {
    TDirectoryListBox list(nullptr);
    list.resize(300, 400);
    list.show();
    const auto names = Names(list);
    const int a = int(std::find(names.begin(), names.end(), Dir / "A") - names.begin());
    const QPoint onA = list.visualItemRect(list.item(a)).center();
    // QTest takes a double click as such only after a click it saw.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, onA);
    EXPECT_EQ(list.Directory(), Dir.Path()) << "a single click does not move";
    // The double click needs the preceding single click for QTest to report it as a double click.
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, onA);
    EXPECT_EQ(list.Directory(), Dir / "A");

    list.setFocus();
    const auto now = Names(list);
    // After moving into A, Dir appears as an ancestor row; selecting it and pressing Return moves
    // the list back up.
    list.setCurrentRow(int(std::find(now.begin(), now.end(), Dir.Path()) - now.begin()));
    QTest::keyClick(&list, Qt::Key_Return);
    EXPECT_EQ(list.Directory(), Dir.Path());
}

TEST_F(DirectoryList, FolderRemovedWhileShown) {
    TDirectoryListBox list(nullptr);
    // "b" is relative to Dir, the current directory set in SetUp.
    list.SetDirectory("b");
    ASSERT_EQ(::mkdir((Dir / "b/inner").c_str(), 0777), 0);
    // Update rebuilds the rows so that the new inner folder is listed.
    list.Update();
    ASSERT_EQ(list.count(), int(Names(list).size()));
    // This count includes the rows for b and for inner.
    const int withInner = list.count();
    ASSERT_EQ(::rmdir((Dir / "b/inner").c_str()), 0);
    // The inner folder is gone, so entering it throws EInOutError.
    EXPECT_THROW(list.SetDirectory(Dir / "b/inner"), EInOutError);
    // The process leaves b before b is removed.
    ASSERT_EQ(::chdir(Dir.Path().c_str()), 0);
    ASSERT_EQ(::rmdir((Dir / "b").c_str()), 0);
    // After b and inner are both gone, Update leaves one row fewer than there were with inner, and
    // the ancestor rows are kept.
    list.Update();
    EXPECT_EQ(list.count(), withInner - 1) << "the ancestors are left";
    // Moving up to an ancestor still works after the shown folder has vanished.
    list.SetDirectory(Dir.Path());
    EXPECT_EQ(list.Directory(), Dir.Path()) << "and the way up works";
}

TEST(DriveCombo, EachVolumeRemembersItsDirectoryAndAGoneVolumeRaises) {
    TKeepCwd keep;
    TTempDir dir;
    TDriveComboBox drives(nullptr);
    TDirectoryListBox list(nullptr);
    drives.DirList = &list;
    list.DriveCombo = &drives;
    list.SetDirectory(dir.Path());
    // The box shows the mount point that holds dir, computed by VolumeOf over the list of mounted
    // volumes.
    EXPECT_EQ(drives.Drive(), VolumeOf(dir.Path(), MountedVolumes()));

    list.SetDirectory("/");
    // Choosing a volume again brings back the last directory set on it, which this expectation
    // takes to be "/".
    drives.SetDrive(VolumeOf(dir.Path(), MountedVolumes()));
    EXPECT_EQ(list.Directory(), "/") << "the volume's own current directory, the last one set";

    // A path that is not among the mounted volumes throws EInOutError, and neither the list nor
    // the box changes.
    EXPECT_THROW(drives.SetDrive("/media/nobody/GONE"), EInOutError);
    EXPECT_EQ(list.Directory(), "/");
    EXPECT_EQ(drives.Drive(), "/");
}

// Gives the test process mounts of its own, which nobody else sees and which go with it;
// as a normal user through a user namespace of its own. Why not, or empty.
std::string PrivateMounts() {
    // Without root, a user namespace is needed first to gain the right to create mounts.
    if (::geteuid() != 0) {
        // The ids are read before unshare, because inside the new user namespace they no longer
        // map to the caller until the maps are written.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no user namespace: ") + std::strerror(errno);
        // Linux refuses an unprivileged write to gid_map until setgroups is denied; each map then
        // makes id 0 inside the namespace the caller's own single id.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace: ") + std::strerror(errno);
    }
    // Making every mount recursively private keeps the mounts made later from spreading back into
    // the system's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not private: ") + std::strerror(errno);
    // An empty string means the private mounts are in place.
    return {};
}

// A volume unmounted while the lists show a folder on it: choosing it is refused, and
// the lists move up to the nearest folder still there, the box showing that folder's
// volume, so that all three tell the same place.
TEST(DriveCombo, AVolumeUnmountedUnderTheListsLeavesAllThreeOnOnePlace) {
    TKeepCwd keep;
    // The volume's files lie beside the test program, on a disk rather than a tmpfs,
    // which the volume list leaves out.
    char exe[PATH_MAX] = {};
    // readlink does not add a terminator; the zeroed buffer and the size minus one leave room for
    // it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed to it.
    std::string source = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/volume-XXXXXX";
    ASSERT_NE(::mkdtemp(source.data()), nullptr);
    // TRemove deletes the source folder on every way out of the test, including a skip or a failed
    // ASSERT.
    struct TRemove {
        std::string Path;
        ~TRemove() { std::filesystem::remove_all(Path); }
    } remove{source};
    ASSERT_EQ(::mkdir((source + "/songs").c_str(), 0777), 0);
    // Systems without user or mount namespaces skip the test rather than fail it.
    if (const std::string why = PrivateMounts(); !why.empty())
        GTEST_SKIP() << why;
    // A tmpfs over /mnt exists only in this namespace, so the CARD mount point can be made without
    // touching the system's own /mnt.
    ASSERT_EQ(::mount("sveltor-test", "/mnt", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir("/mnt/CARD", 0777), 0);
    // The bind mount makes the source folder appear as a volume at /mnt/CARD.
    ASSERT_EQ(::mount(source.c_str(), "/mnt/CARD", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    TDriveComboBox drives(nullptr);
    TDirectoryListBox list(nullptr);
    TFileListBox files(nullptr);
    drives.DirList = &list;
    list.DriveCombo = &drives;
    list.FileList = &files;
    list.SetDirectory("/mnt/CARD/songs");
    ASSERT_EQ(drives.Drive(), "/mnt/CARD");

    // MNT_DETACH lets the unmount succeed even though the process's current directory is inside
    // the volume.
    ASSERT_EQ(::umount2("/mnt/CARD", MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_THROW(drives.SetDrive("/mnt/CARD"), EInOutError);
    EXPECT_EQ(list.Directory(), "/mnt/CARD") << "the empty folder the volume was mounted on";
    EXPECT_EQ(files.Directory(), "/mnt/CARD");
    EXPECT_EQ(Cwd(), "/mnt/CARD");
    // The box shows "/" because /mnt/CARD is now a folder on the tmpfs, which the volume list
    // leaves out.
    EXPECT_EQ(drives.Drive(), "/");
    EXPECT_EQ(Names(list).back(), "/mnt/CARD") << "no subfolder of the volume is left";
}

// The folders and their ancestors show an open folder, the subfolders a closed one, each
// legible on the list's background in light and dark palettes, and drawn anew when the
// palette changes.
class DirectoryPictures : public testing::TestWithParam<test::TPaletteCase> {};

TEST_P(DirectoryPictures, OpenAlongThePathClosedBelowAndReadableOnThePalette) {
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    // Declared after dir, so it is destroyed first and restores the current directory before the
    // folder is removed.
    const TKeepCwd keep;
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    {
        TDirectoryListBox list(nullptr);
        list.setPalette(GetParam().Make());
        const QColor ground = list.palette().color(QPalette::Base);
        const auto picture = [&](int row) {
            return list.item(row)->icon().pixmap(list.iconSize()).toImage();
        };
        // The last row is sub, the only subfolder, and the row before it is dir, the folder the
        // list stands in.
        const int last = list.count() - 1;
        ASSERT_EQ(list.item(last)->data(Qt::UserRole).toByteArray().toStdString(), dir / "sub");
        const QImage open = picture(last - 1), closed = picture(last);
        EXPECT_EQ(picture(0), open) << "the root is on the path";
        EXPECT_NE(open, closed);
        for (const QImage& image : {open, closed})
            EXPECT_GE(test::MaxContrast(image, image.rect(), ground), 100);
        // FolderPicture, given the same palette, size, open flag and device pixel ratio, must give
        // exactly the picture the list uses.
        EXPECT_EQ(open, FolderPicture(list.palette(), list.iconSize().height(), true,
                                      list.devicePixelRatioF())
                            .toImage());
    }
}

// One instance runs for each palette case, named through TCaseTitle.
INSTANTIATE_TEST_SUITE_P(Palettes, DirectoryPictures, testing::ValuesIn(test::Palettes),
                         test::TCaseTitle());

} // namespace
} // namespace sveltor
