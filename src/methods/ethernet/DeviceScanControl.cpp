/*
 * Finds the device on the local network and has an IP address prepared for it. A scan listens on
 * the filtered adapters; a hit reaches onFound(), which may store the device as default, calls the
 * gleaning and ends in deviceFound() or scanEnded(). reuseStoredDevice() reaches the same
 * preparation from stored settings, without a scan. A hit names its adapter by index into
 * m_adapters, so the list given to the scan must keep its order until onFound() has run.
 */
#include "methods/ethernet/DeviceScanControl.h"

#include "platform/QvtError.h"

// The pointer is kept and used again by startScan(), so the store must outlive that use. Null is
// allowed and gives default gleaning settings.
void DeviceScanControl::setSettings(const RegistryStore* reg)
{
    settings = reg;
    m_gleaning.setSettings(reg ? TGleaningSettings::fromRegistry(*reg) : TGleaningSettings());
}

DeviceScanControl::DeviceScanControl(const PcapLibrary& lib, QObject* parent)
    : QObject(parent)
    , m_lib(lib)
    , m_scan(lib)
    , m_gleaning(lib)
{
    connect(&m_scan, &AnnouncementScan::logLine, this, &DeviceScanControl::logLine);
    connect(&m_gleaning, &TIpGleaning::logLine, this, &DeviceScanControl::logLine);
    connect(&m_scan, &AnnouncementScan::progressMark, this, &DeviceScanControl::progressMark);
    // Route, pauses and gleaning run from an event of their own, not inside the capture's read.
    connect(&m_scan, &AnnouncementScan::found, this, [this] { m_preparing = true; });
    // The direct connection above sets m_preparing within the signal itself, so the time until
    // this queued slot runs already counts as preparing.
    connect(&m_scan, &AnnouncementScan::found, this, &DeviceScanControl::onFound, Qt::QueuedConnection);
    connect(&m_scan, &AnnouncementScan::aborted, this, [this] { emit scanEnded(QStringLiteral("Network scan aborted")); });
    connect(&m_scan, &AnnouncementScan::noDevice, this, [this] { emit scanEnded(QStringLiteral("{No device found}")); });
}

DeviceScanControl::~DeviceScanControl() = default;

// An empty result means the library can be used. A failure to list the adapters is only logged and
// does not change the result.
QString DeviceScanControl::checkLibrary()
{
    if (!m_lib.usable()) {
        emit logLine(m_lib.detail(), 5);
        return m_lib.problem();
    }
    listAdapters();
    return {};
}

// The old list is replaced only after the query has succeeded; when it throws, the previous
// adapters stay. True can still mean an empty list, which startScan() checks separately.
bool DeviceScanControl::listAdapters()
{
    try {
        QList<TNetAdapter> all = NetAdapters::paket_activate(m_lib);
        m_adapters.clear();
        for (const TNetAdapter& a : all)
            if (!adapterFilter || adapterFilter(a.name))
                m_adapters << a;
    } catch (const EQvtError& e) {
        emit logLine(QStringLiteral("{%1}").arg(e.text()), 0);
        return false;
    }
    return true;
}

// Returns an empty text when the library is unusable or no adapter fits. If listing fails, the
// previous list is searched.
QString DeviceScanControl::chooseAdapterFor(const QString& address)
{
    if (!m_lib.usable())
        return {};
    listAdapters();
    const NetAdapters::TAdapterChoice c = NetAdapters::findAdapterForIp(m_adapters, address);
    return c.index >= 0 ? c.adapterip : QString();
}

bool DeviceScanControl::startScan(bool automatic)
{
    if (!listAdapters())
        return false;
    if (m_adapters.isEmpty()) {
        emit logLine(QStringLiteral("{No network adapter that is up and has Ethernet}"), 0);
        return false;
    }
    QString error;
    if (!m_scan.start(m_adapters, AnnouncementScan::scanLimitSeconds(automatic, settings) * 1000, &error)) {
        emit logLine(QStringLiteral("{%1}").arg(error), 0);
        return false;
    }
    return true;
}

void DeviceScanControl::abort() { m_scan.abort(); }

void DeviceScanControl::onFound(int index, const QString& deviceMacText, const QByteArray& deviceMac, const QByteArray& adapterMac)
{
    // value() yields a default-constructed adapter for an index outside the list instead of
    // failing.
    const TNetAdapter adapter = m_adapters.value(index);
    m_preparing = true;
    QString address;
    try {
        if (productionMode && productionMode() && setSetting) {
            // All four defaults or none: the adapter's address is asked first, since asking can fail.
            const QString adapterIp = TIpGleaning::currentAdapterIp(adapter.name);
            setSetting(QStringLiteral("DefaultMacId"), deviceMacText);
            setSetting(QStringLiteral("DefaultAdapterMacId"), NetAdapters::macDecimalText(adapterMac));
            setSetting(QStringLiteral("DefaultNetworkAdapter"), adapter.description);
            setSetting(QStringLiteral("DefaultAdapterIp"), adapterIp);
            if (storeSettings)
                storeSettings();
        }
        address = m_gleaning.prepareDeviceIp(adapter.name, adapterMac, deviceMac);
    } catch (const EQvtError& e) {
        // Cleared before the signals, so that their receivers no longer find the preparation under
        // way.
        m_preparing = false;
        emit logLine(QStringLiteral("{%1}").arg(e.text()), 0);
        emit scanEnded(e.text());
        return;
    }
    m_preparing = false;
    emit deviceFound(address, m_gleaning.adapterip());
}

// Returns false when the stored device cannot be used, leaving both outputs untouched. The stored
// adapter address only has to be present; the one returned comes from the gleaning.
bool DeviceScanControl::reuseStoredDevice(QString& address, QString& adapterIp)
{
    const QString deviceMacText = setting(QStringLiteral("DefaultMacId"));
    const QString adapterMacText = setting(QStringLiteral("DefaultAdapterMacId"));
    const QString adapterName = setting(QStringLiteral("DefaultNetworkAdapter"));
    const QString storedIp = setting(QStringLiteral("DefaultAdapterIp"));
    if (deviceMacText.isEmpty() || adapterMacText.isEmpty() || adapterName.isEmpty() || storedIp.isEmpty())
        return false;
    listAdapters();
    int index = -1;
    // There is no early exit, so among adapters with the same description the last one wins.
    for (int i = 0; i < m_adapters.size(); ++i)
        if (m_adapters[i].description == adapterName)
            index = i;
    if (index < 0)
        return false;
    emit logLine(QStringLiteral("Adaptername ") + adapterName, 5);
    emit logLine(QStringLiteral("PcapName (currentAdapterName) ") + m_adapters[index].name, 5);
    emit logLine(QStringLiteral("adapterMacID ") + adapterMacText, 5);
    emit logLine(QStringLiteral("deviceMacId ") + deviceMacText, 5);
    QByteArray adapterMac;
    // The adapter's MAC is stored as decimal parts: "0:27:34:255:1:2" gives six bytes, while "256"
    // or "1A" as a part is refused.
    for (const QString& part : adapterMacText.split(QLatin1Char(':'))) {
        bool ok = false;
        const uint v = part.toUInt(&ok);
        if (!ok || v > 255)
            return false;
        adapterMac.append(char(v));
    }
    const QByteArray deviceMac = Announcement::parseMacText(deviceMacText);
    // The loop checks each part but not their number, so "1:2:3" is caught only here.
    if (adapterMac.size() != 6 || deviceMac.isEmpty())
        return false;
    try {
        address = m_gleaning.prepareDeviceIp(m_adapters[index].name, adapterMac, deviceMac);
    } catch (const EQvtError& e) {
        emit logLine(QStringLiteral("{%1}").arg(e.text()), 0);
        return false;
    }
    adapterIp = m_gleaning.adapterip();
    return true;
}
