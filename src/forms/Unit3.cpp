// The About box.
#include "Unit3.h"

#include "images/skyline.xpm"

namespace sveltor {

TAboutBox* AboutBox = nullptr;

QPixmap SkylinePicture() {
    return QPixmap(skyline_xpm);
}

TAboutBox::TAboutBox(QWidget* owner) : TForm(owner) {
    setupUi(this);
    setObjectName(QStringLiteral("AboutBox"));
    Position = poScreenCenter;
    SetBorderStyle(bsDialog);
    Panel1->SetCaption(QString());
    Panel1->SetBevels(TPanel::bvLowered, TPanel::bvRaised);
    ProgramIcon->SetStretch(true);
    ProgramIcon->SetPicture(SkylinePicture());
    ProgramIcon->setAccessibleName(QStringLiteral("Sveltor picture"));
    Panel1->setAccessibleName(QStringLiteral("Program information"));
    // A label without text would be read out as a nameless object: the comments, empty as
    // designed, keep their place but are not shown.
    Comments->setVisible(!Comments->text().isEmpty());
    OKButton->ModalResult = mrOk;
    OKButton->setDefault(true);
    Loaded();
}

} // namespace sveltor
