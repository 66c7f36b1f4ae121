// The download dispatch of the main window: the starts from its buttons, the automatic start and
// the messages the transfer methods report with. Until the dispatch is written, the buttons say
// so in the status panel and no message is taken.
#include "app/TDownloadForm.h"

#include <QTimer>

namespace {
const QString kNotYet = QStringLiteral("Download not available yet");
}

void TDownloadForm::DownloadBtnClick() { setStatusText(kNotYet); }

void TDownloadForm::ResumeBtnClick() { setStatusText(kNotYet); }

void TDownloadForm::Button1Click() { setStatusText(kNotYet); }

void TDownloadForm::TimerAutoStartTimer()
{
    TimerAutoStart->stop();
    setStatusText(kNotYet);
}

bool TDownloadForm::dispatchMessage(WinMessageEvent*) { return false; }
