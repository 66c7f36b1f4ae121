// Saves what an X display shows (the whole screen, windows, frames and all) as a PNG, or prints
// the text on the clipboard: the live window test takes its pictures and reads what a user copied
// with it.
//   qvt_screen_grab -platform xcb <file.png>
//   qvt_screen_grab -platform xcb --clipboard
#include <QClipboard>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: qvt_screen_grab -platform xcb <file.png> | --clipboard\n");
        return 2;
    }
    if (args.at(1) == QLatin1String("--clipboard")) {
        std::fputs(QGuiApplication::clipboard()->text().toUtf8().constData(), stdout);
        return 0;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "qvt_screen_grab: no screen\n");
        return 1;
    }
    if (!screen->grabWindow(0).save(args.at(1), "PNG")) {
        std::fprintf(stderr, "qvt_screen_grab: cannot write %s\n", qPrintable(args.at(1)));
        return 1;
    }
    return 0;
}
