// The drive box, the folder list and the file list, as the classic components behave.
#pragma once

#include <QComboBox>
#include <QFileSystemWatcher>
#include <QListWidget>
#include <QPixmap>

#include "files/DirHistory.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Forms.h"

namespace sveltor {

// Tells, once for changes that come together, that a folder's entries changed: a file
// copied in, renamed or removed. The kernel tells of each change (inotify, through
// QFileSystemWatcher): nothing polls while the folder rests.
class TFolderWatch : public QObject {
    Q_OBJECT

public:
    TFolderWatch(QObject* owner, std::function<void()> changed);
    // Watches folder, and no other.
    void Follow(const std::string& folder);

private:
    QFileSystemWatcher* FWatcher;
    std::function<void()> FChanged;
    bool FQueued = false;
};

// The regular files of a folder that match Mask, sorted, hidden files left out. Paths
// are byte strings: a name that is not valid UTF-8 is shown as well as it can be and
// still selected byte for byte. Shift, Ctrl and Ctrl+A choose several files at once.
class TFileListBox : public QListWidget {
    Q_OBJECT

public:
    explicit TFileListBox(QWidget* parent);
    // Rows are this many pixels high at 96 dpi.
    static constexpr int ItemHeight = 16;

    const std::string& Mask() const noexcept { return FMask; }
    // A different mask reloads the list; the same does nothing.
    void SetMask(const std::string& mask);
    // Makes the file of that name, as its bytes, the selected one, scrolled into view;
    // false when the list does not show it.
    bool Select(const std::string& name);
    const std::string& Directory() const noexcept { return FDirectory; }
    // Points the list at a folder: the process's current directory follows and the list
    // reloads. The folder it shows already changes nothing. Raises EInOutError.
    void SetDirectory(const std::string& directory);
    // The current file's path while it is selected, or empty.
    std::string FileName() const;
    // The paths of every selected file, in the list's order.
    std::vector<std::string> FileNames() const;
    // Reads the folder again.
    void Update();

    // Raised when the user selects a file by mouse or keyboard; never by a reload.
    TNotifyEvent OnClick;
    // Raised by Enter while files are selected, which then goes no further.
    TNotifyEvent OnEnterKey;
    // Raised after the list read its folder again because the folder changed (a file
    // copied in, renamed or removed); the selected files stay selected while they are there.
    TNotifyEvent OnRefresh;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void Reload();
    void Clicked();
    // Reads the folder again after a change, keeping the selection.
    void Refresh();

    std::string FDirectory;
    std::string FMask = "*.*";
    bool FLoading = false;
    TFolderWatch* FWatch;
};

class TDriveComboBox;

// A folder's ancestors and subfolders, the folder itself selected. Double-click or
// Enter on an entry moves there.
class TDirectoryListBox : public QListWidget, public TDirectoryList {
    Q_OBJECT

public:
    // Starts on the process's current directory.
    explicit TDirectoryListBox(QWidget* parent);
    // Rows are this many pixels high at 96 dpi.
    static constexpr int ItemHeight = 16;

    const std::string& Directory() const noexcept { return FDirectory; }
    std::string GetDirectory() const override { return FDirectory; }
    // An empty text or the folder shown does nothing. Otherwise the text is resolved
    // (relative to the current directory), the process's current directory moves there,
    // the list rebuilds, FileList is pointed there and OnChange is raised. A folder
    // that cannot be entered raises EInOutError and changes nothing.
    void SetDirectory(const std::string& directory) override;
    // Reads the folder again.
    void Update();

    TFileListBox* FileList = nullptr;
    TDriveComboBox* DriveCombo = nullptr;
    TNotifyEvent OnChange;

protected:
    // Draws the folder pictures anew in the new palette's colours.
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void Rebuild();
    // Gives each row its folder picture: open for the folder and its ancestors, closed
    // for the subfolders.
    void ApplyPictures();
    std::string FDirectory;
    TFolderWatch* FWatch; // a subfolder made or removed shows
};

// The directory list's folder picture, size pixels square, open or closed: a yellow
// folder outlined in the palette's text colour, legible on light and dark palettes.
// Drawn rather than taken from the icon theme, whose lookup costs more at start-up than
// making the rest of the window.
QPixmap FolderPicture(const QPalette& palette, int size, bool open, qreal pixelRatio = 1.0);

// The mounted volumes, each remembering its own current directory, as drives do.
// Choosing one moves DirList to that volume's current directory.
class TDriveComboBox : public QComboBox {
    Q_OBJECT

public:
    // Starts on the volume of the process's current directory.
    explicit TDriveComboBox(QWidget* parent);

    TDirectoryListBox* DirList = nullptr;
    // The volume shown.
    std::string Drive() const;
    // Moves to the volume of a directory the list went to, and remembers it there.
    void DirectoryChanged(const std::string& directory);
    // Chooses a volume as the user does: DirList goes to its current directory. A
    // volume that has gone away raises EInOutError.
    void SetDrive(const std::string& volume);
    // Reads the mounted volumes again.
    void Update();

private:
    std::vector<std::string> FVolumes;
    std::map<std::string, std::string> FCurrent; // volume -> its current directory
};

} // namespace sveltor
