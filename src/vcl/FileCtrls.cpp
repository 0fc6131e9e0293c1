// The drive box, the folder list and the file list, as the classic components behave.
#include "FileCtrls.h"

#include "Ansi.h"
#include "files/Exception.h"
#include "files/FileSystem.h"
#include "files/Listing.h"
#include "files/Volumes.h"

#include <QAccessible>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPainter>
#include <QPolygonF>
#include <QStyle>
#include <QStyledItemDelegate>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <utility>

namespace sveltor {
namespace {

constexpr int PathRole = Qt::UserRole;
// Set on the rows of the folder and its ancestors, which show an open folder.
constexpr int OpenRole = Qt::UserRole + 1;
// How deep a folder row sits: it is drawn indented by two spaces a level, while its text
// stays the bare name, which type-ahead and screen readers use.
constexpr int DepthRole = Qt::UserRole + 2;

// Changes the process's current directory, or raises EInOutError.
void ChangeDirectory(const std::string& directory) {
    if (::chdir(directory.c_str()) != 0)
        throw EInOutError(FileErrorMessage("Cannot change to directory", directory, errno), errno);
}

std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return "/";
    return buffer;
}

QListWidgetItem* MakeItem(const std::string& text, const std::string& path) {
    auto* item = new QListWidgetItem(FromAnsi(text));
    item->setData(PathRole, QByteArray::fromStdString(path));
    return item;
}

std::string ItemPath(const QListWidgetItem* item) {
    return item->data(PathRole).toByteArray().toStdString();
}

// Rows of one height, whatever the font and the style would make them: the lists were
// laid out for rows of 16 pixels at 96 dpi. A row is indented by its depth, and the
// current row of a list that has the focus is framed, since some styles mark it no more
// than a list without the focus.
class TRowHeightDelegate : public QStyledItemDelegate {
public:
    TRowHeightDelegate(QAbstractItemView* view, int height)
        : QStyledItemDelegate(view), FView(view), FHeight(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width() + Indent(option, index),
                FHeight};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem row(option);
        row.rect.setLeft(row.rect.left() + Indent(option, index));
        QStyledItemDelegate::paint(painter, row, index);
        if (!FView->hasFocus() || index != FView->currentIndex())
            return;
        painter->save();
        const bool selected = (option.state & QStyle::State_Selected) != 0;
        painter->setPen(
            QPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text), 1,
                 Qt::DotLine));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(row.rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

private:
    static int Indent(const QStyleOptionViewItem& option, const QModelIndex& index) {
        return index.data(DepthRole).toInt() *
               option.fontMetrics.horizontalAdvance(QStringLiteral("  "));
    }
    QAbstractItemView* FView;
    int FHeight;
};

// Tells a screen reader which row a list that takes the focus is on: Qt says only the
// list, and the row once it changes, so the file or folder chosen went unheard.
void TellCurrentRow(QListWidget& list) {
    const int row = list.currentRow();
    if (row < 0 || !QAccessible::isActive())
        return;
    QAccessibleEvent event(&list, QAccessible::Focus);
    event.setChild(row);
    QAccessible::updateAccessibility(&event);
}

// Gives a list rows of ItemHeight pixels and pictures that fit them.
void SetRowHeight(QListWidget& list, int height) {
    list.setUniformItemSizes(true);
    list.setItemDelegate(new TRowHeightDelegate(&list, height));
    list.setIconSize(QSize(height - 2, height - 2));
}

} // namespace

TFolderWatch::TFolderWatch(QObject* owner, std::function<void()> changed)
    : QObject(owner), FWatcher(new QFileSystemWatcher(this)), FChanged(std::move(changed)) {
    connect(FWatcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (std::exchange(FQueued, true))
            return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                FQueued = false;
                FChanged();
            },
            Qt::QueuedConnection);
    });
}

void TFolderWatch::Follow(const std::string& folder) {
    if (const QStringList watched = FWatcher->directories(); !watched.isEmpty())
        FWatcher->removePaths(watched);
    FWatcher->addPath(QFile::decodeName(QByteArray::fromStdString(folder)));
}

TFileListBox::TFileListBox(QWidget* parent)
    : QListWidget(parent), FWatch(new TFolderWatch(this, [this] { Refresh(); })) {
    SetRowHeight(*this, ItemHeight);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(this, &QListWidget::itemClicked, this, [this] { Clicked(); });
    FDirectory = CurrentDirectory();
    FWatch->Follow(FDirectory);
    Reload();
}

void TFileListBox::Refresh() {
    const QListWidgetItem* current = currentItem();
    const std::string kept =
        current != nullptr && current->isSelected() ? ItemPath(current) : std::string();
    std::set<std::string> selected;
    for (const QListWidgetItem* entry : selectedItems())
        selected.insert(ItemPath(entry));
    Reload();
    if (!kept.empty())
        Select(kept);
    for (int row = 0; row < count(); ++row)
        if (selected.count(ItemPath(item(row))) != 0)
            item(row)->setSelected(true);
    if (OnRefresh)
        OnRefresh(this);
}

void TFileListBox::SetMask(const std::string& mask) {
    if (mask == FMask)
        return;
    FMask = mask;
    Reload();
}

void TFileListBox::SetDirectory(const std::string& directory) {
    const std::string target = AbsoluteDirectory(directory);
    if (target == FDirectory)
        return;
    ChangeDirectory(target);
    FDirectory = target;
    FWatch->Follow(FDirectory);
    Reload();
}

bool TFileListBox::Select(const std::string& name) {
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* entry = item(row);
        if (ItemPath(entry) != name)
            continue;
        // The file alone: a choice of several made before is dropped.
        setCurrentItem(entry, QItemSelectionModel::ClearAndSelect);
        scrollToItem(entry);
        return true;
    }
    return false;
}

std::string TFileListBox::FileName() const {
    const QListWidgetItem* item = currentItem();
    if (item == nullptr || !item->isSelected())
        return {};
    const std::string name = ItemPath(item);
    return JoinPath(FDirectory, name);
}

std::vector<std::string> TFileListBox::FileNames() const {
    std::vector<std::string> paths;
    for (int row = 0; row < count(); ++row)
        if (const QListWidgetItem* entry = item(row); entry->isSelected())
            paths.push_back(JoinPath(FDirectory, ItemPath(entry)));
    return paths;
}

void TFileListBox::Update() {
    Reload();
}

void TFileListBox::Reload() {
    FLoading = true;
    setUpdatesEnabled(false);
    clear();
    std::vector<std::string> names;
    try {
        names = ListFiles(FDirectory, FMask);
    } catch (const Exception&) {
        // A folder gone from under the list shows empty; the directory list says why
        // when the user moves.
    }
    for (const std::string& name : names)
        addItem(MakeItem(name, name));
    setCurrentItem(nullptr);
    setUpdatesEnabled(true);
    FLoading = false;
}

void TFileListBox::Clicked() {
    if (!FLoading && OnClick)
        OnClick(this);
}

void TFileListBox::focusInEvent(QFocusEvent* event) {
    QListWidget::focusInEvent(event);
    TellCurrentRow(*this);
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier && !selectedItems().isEmpty() && OnEnterKey) {
        OnEnterKey(this);
        return;
    }
    const int before = currentRow();
    const bool selectedBefore = currentItem() != nullptr && currentItem()->isSelected();
    const qsizetype chosenBefore = selectedItems().size();
    // Qt makes the first row current, unselected, as the list takes the focus: the first
    // arrow selects that row rather than passing over it.
    if (!selectedBefore && currentItem() != nullptr &&
        (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) &&
        event->modifiers() == Qt::NoModifier) {
        currentItem()->setSelected(true);
        Clicked();
        return;
    }
    QListWidget::keyPressEvent(event);
    const bool selectedAfter = currentItem() != nullptr && currentItem()->isSelected();
    // Ctrl+A, or Shift with an arrow at the list's end, changes the choice alone.
    if (currentRow() != before || selectedAfter != selectedBefore ||
        selectedItems().size() != chosenBefore)
        Clicked();
}

void TDirectoryListBox::focusInEvent(QFocusEvent* event) {
    QListWidget::focusInEvent(event);
    TellCurrentRow(*this);
}

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : QListWidget(parent), FWatch(new TFolderWatch(this, [this] { Rebuild(); })) {
    SetRowHeight(*this, ItemHeight);
    setSelectionMode(QAbstractItemView::SingleSelection);
    FDirectory = CurrentDirectory();
    FWatch->Follow(FDirectory);
    connect(this, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { SetDirectory(ItemPath(item)); });
    Rebuild();
}

void TDirectoryListBox::SetDirectory(const std::string& directory) {
    if (directory.empty() || directory == FDirectory)
        return;
    const std::string target = AbsoluteDirectory(directory);
    if (target == FDirectory)
        return;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        throw EInOutError(FileErrorMessage("Cannot change to directory", target, errno), errno);
    if (!S_ISDIR(st.st_mode))
        throw EInOutError(FileErrorMessage("Cannot change to directory", target, ENOTDIR), ENOTDIR);
    ChangeDirectory(target);
    FDirectory = target;
    FWatch->Follow(FDirectory);
    Rebuild();
    if (FileList != nullptr)
        FileList->SetDirectory(FDirectory);
    if (DriveCombo != nullptr)
        DriveCombo->DirectoryChanged(FDirectory);
    if (OnChange)
        OnChange(this);
}

void TDirectoryListBox::Update() {
    Rebuild();
}

void TDirectoryListBox::Rebuild() {
    setUpdatesEnabled(false);
    clear();
    // The root, then each ancestor one step further in, down to the folder itself.
    std::vector<std::string> chain = {"/"};
    for (std::size_t pos = FDirectory.find('/', 1); FDirectory != "/";
         pos = FDirectory.find('/', pos + 1)) {
        chain.push_back(FDirectory.substr(0, pos));
        if (pos == std::string::npos)
            break;
    }
    QListWidgetItem* current = nullptr;
    std::size_t depth = 0;
    for (const std::string& path : chain) {
        const std::string name = path == "/" ? path : path.substr(path.find_last_of('/') + 1);
        current = MakeItem(name, path);
        current->setData(DepthRole, int(depth));
        current->setData(OpenRole, true);
        addItem(current);
        ++depth;
    }
    std::vector<std::string> subfolders;
    try {
        subfolders = ListSubdirectories(FDirectory);
    } catch (const Exception&) {
        // Removed while shown: only the way up is left.
    }
    const std::string prefix = FDirectory == "/" ? "/" : FDirectory + "/";
    for (const std::string& name : subfolders) {
        QListWidgetItem* item = MakeItem(name, prefix + name);
        item->setData(DepthRole, int(depth));
        addItem(item);
    }
    ApplyPictures();
    setCurrentItem(current);
    setUpdatesEnabled(true);
}

void TDirectoryListBox::ApplyPictures() {
    const int size = iconSize().height();
    const qreal ratio = devicePixelRatioF();
    const QIcon open(FolderPicture(palette(), size, true, ratio));
    const QIcon closed(FolderPicture(palette(), size, false, ratio));
    for (int i = 0; i < count(); ++i)
        item(i)->setIcon(item(i)->data(OpenRole).toBool() ? open : closed);
}

void TDirectoryListBox::changeEvent(QEvent* event) {
    QListWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        ApplyPictures();
}

QPixmap FolderPicture(const QPalette& palette, int size, bool open, qreal pixelRatio) {
    QPixmap picture(QSize(size, size) * pixelRatio);
    picture.setDevicePixelRatio(pixelRatio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Laid out on a 14-unit square: the tab, the back, and for an open folder its front
    // tipped forward.
    painter.scale(size / 14.0, size / 14.0);
    painter.setPen(QPen(palette.color(QPalette::Text), 1.0));
    const QColor folder(0xE8, 0xC0, 0x50), inside(0xC8, 0x98, 0x30);
    painter.setBrush(open ? inside : folder);
    painter.drawPolygon(
        QPolygonF({{0.5, 2.5}, {5.0, 2.5}, {6.5, 4.0}, {12.5, 4.0}, {12.5, 12.5}, {0.5, 12.5}}));
    if (open) {
        painter.setBrush(folder);
        painter.drawPolygon(QPolygonF({{2.5, 6.5}, {13.5, 6.5}, {11.5, 12.5}, {0.5, 12.5}}));
    }
    return picture;
}

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
    Update();
    DirectoryChanged(CurrentDirectory());
    connect(this, &QComboBox::activated, this, [this](int index) {
        const std::string chosen = itemData(index).toByteArray().toStdString();
        SetDrive(chosen);
    });
}

std::string TDriveComboBox::Drive() const {
    return currentData().toByteArray().toStdString();
}

void TDriveComboBox::Update() {
    FVolumes = MountedVolumes();
    const std::string shown = Drive();
    clear();
    for (const std::string& volume : FVolumes)
        addItem(FromAnsi(volume), QByteArray::fromStdString(volume));
    const int index = findData(QByteArray::fromStdString(shown));
    if (index >= 0)
        setCurrentIndex(index);
}

void TDriveComboBox::DirectoryChanged(const std::string& directory) {
    const std::string volume = VolumeOf(directory, FVolumes);
    FCurrent[volume] = directory;
    const int index = findData(QByteArray::fromStdString(volume));
    if (index >= 0)
        setCurrentIndex(index);
}

void TDriveComboBox::SetDrive(const std::string& volume) {
    const std::string shown = DirList != nullptr ? DirList->Directory() : std::string();
    Update();
    try {
        if (std::find(FVolumes.begin(), FVolumes.end(), volume) == FVolumes.end())
            throw EInOutError(FileErrorMessage("Cannot change to drive", volume, ENODEV,
                                               "The volume is no longer mounted"),
                              ENODEV);
        const auto remembered = FCurrent.find(volume);
        if (DirList != nullptr)
            DirList->SetDirectory(remembered != FCurrent.end() ? remembered->second : volume);
    } catch (...) {
        // Back to the volume the list is on. When that was the one that went, the folder
        // it showed went with it: the lists move up to the nearest folder still there, so
        // that they and the box show the same place.
        if (!shown.empty()) {
            std::string folder = shown;
            struct stat st {};
            while (folder != "/" && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
                folder = folder.substr(0, std::max<std::size_t>(folder.find_last_of('/'), 1));
            if (folder != shown && DirList != nullptr) {
                try {
                    DirList->SetDirectory(folder);
                } catch (const Exception&) {
                    // Says no more than the volume's own error.
                }
            }
            DirectoryChanged(DirList != nullptr ? DirList->Directory() : shown);
        }
        throw;
    }
}

} // namespace sveltor
