/*
 * Builds a small modal-style settings dialog in code and writes its two inputs to the registry
 * when OK is clicked. The inputs are read only at that moment, and nothing is stored when the
 * dialog is closed another way.
 */
#include "dialogs/TFTP_Set.h"

#include "core/LanguageSelect.h"
#include "core/MessageBox.h"
#include "platform/RegistryStore.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Without a registry of its own the dialog uses the shared one. It keeps only the pointer, so a
// registry passed in must outlive the dialog.
TFTP_Set::TFTP_Set(QWidget* parent, RegistryStore* registry) : QDialog(parent), m_reg(registry ? registry : &RegistryStore::shared())
{
    setObjectName(QStringLiteral("FTP_Set"));
    setWindowTitle(QStringLiteral("FTP-Settings"));
    LanguageSelect::setCaptionKey(this, "ftp.caption");
    resize(209, 149);

    Label1 = new QLabel(QStringLiteral("IP-Address for FTP-Download"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    LanguageSelect::setCaptionKey(Label1, "ftp.label.address");
    Edit1 = new QLineEdit(QStringLiteral("FtpSettings"), this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    CheckBox1 = new QCheckBox(QStringLiteral("Use Default IP-Adress"), this);
    LanguageSelect::setCaptionKey(CheckBox1, "ftp.default.address");
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);

    auto* l = new QVBoxLayout(this);
    l->addWidget(Label1);
    l->addWidget(Edit1);
    l->addWidget(CheckBox1);
    l->addStretch();
    l->addWidget(Button1, 0, Qt::AlignHCenter);

    connect(Button1, &QPushButton::clicked, this, &TFTP_Set::Button1Click);
}

QString TFTP_Set::sectionKey() { return QString::fromLatin1(RegistryStore::kProgramKey) + QStringLiteral("\\FTPSET"); }

void TFTP_Set::Button1Click()
{
    try {
        // Both values are written within one batch, and a throw from either write skips the
        // commit.
        RegistryStore::Batch batch(*m_reg);
        m_reg->writeString(sectionKey(), QStringLiteral("IP"), Edit1->text());
        m_reg->writeBool(sectionKey(), QStringLiteral("Defaultip"), CheckBox1->isChecked());
        batch.commit();
    } catch (const EQvtError& e) {
        MessageBox::error(this, windowTitle(), e.text());
    }
    // This stands after the try block, so the dialog also closes once the error box has been
    // answered. An accepted result therefore does not tell that the values were stored.
    accept();
}
