#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keep every test away from the user's settings: a registry file of our own.
    QTemporaryDir settings;
    if (qEnvironmentVariableIsEmpty("QVT_REGISTRY"))
        qputenv("QVT_REGISTRY", QDir(settings.path()).filePath(QStringLiteral("Quorvane.reg")).toLocal8Bit());
    // Nor the records of downloads in the user's data folder (the programs the tests start inherit it).
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
