#include <velquin/HostFunctions.h>
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
using K = Velquin::HOSTconst;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Velquin::HOSTfunctions host;
    host.SetComPort(argc > 1 ? argv[1] : "USB");
    host.SendTele(K::KENNER_IDI, 0, 32);                        // ask for the inputs of all slaves
    for (int i = 0; i < 300 && !host.GetTeleStatus(K::KENNER_IDI, 0); ++i) {
        host.DataExchange(K::DATA_MODE_NORMAL);                 // a program calls this from its timer
        QThread::msleep(10);
    }
    std::printf("slave 5: inputs %llx\n", (unsigned long long)host.GetSlaveData(K::KENNER_IDI, 5));
    return host.GetComPortStatus() == K::COM_PORT_ACTIVE ? 0 : 1;
}
