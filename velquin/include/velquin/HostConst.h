#pragma once

#include <velquin/Export.h>

#include <cstdint>

namespace Velquin {

// The public vocabulary of the host telegram protocol: identifiers, block sizes and positions,
// commands and status codes of the AS-Interface master.
struct VELQUIN_EXPORT HOSTconst {
    // Port status
    static constexpr std::int32_t COM_PORT_KEINE = 0;
    static constexpr std::int32_t COM_PORT_ERROR = 1;
    static constexpr std::int32_t COM_PORT_CONNECT = 2;
    static constexpr std::int32_t COM_PORT_ACTIVE = 3;

    // Data mode of DataExchange
    static constexpr std::int32_t DATA_MODE_NORMAL = 0;
    static constexpr std::int32_t DATA_MODE_DEBUG = 1;

    // Firmware update result
    static constexpr std::int32_t FIRM_UPDATE_OK = 0;
    static constexpr std::int32_t FIRM_UPDATE_ERROR_COM = 1;
    static constexpr std::int32_t FIRM_UPDATE_ERROR_PFAD = 2;
    static constexpr std::int32_t FIRM_UPDATE_ERROR_DATEN = 3;

    // Telegram identifiers
    static constexpr std::uint8_t ANZ_KENNER = 42;
    static constexpr std::uint8_t KENNER_LESEN = 0;
    static constexpr std::uint8_t KENNER_SCHREIBEN = 1;
    static constexpr std::uint8_t KENNER_QUIT = 0;
    static constexpr std::uint8_t KENNER_STAT = 1;
    static constexpr std::uint8_t KENNER_COMM = 2;
    static constexpr std::uint8_t KENNER_IDI = 3;
    static constexpr std::uint8_t KENNER_ODI = 4;
    static constexpr std::uint8_t KENNER_SST = 9;
    static constexpr std::uint8_t KENNER_AIDI = 11;
    static constexpr std::uint8_t KENNER_AODI = 12;
    static constexpr std::uint8_t KENNER_CAXD = 13;
    static constexpr std::uint8_t KENNER_PII = 15;
    static constexpr std::uint8_t KENNER_POI = 16;
    static constexpr std::uint8_t KENNER_PPIH = 17;
    static constexpr std::uint8_t KENNER_PPIM = 18;
    static constexpr std::uint8_t KENNER_CDI = 19;
    static constexpr std::uint8_t KENNER_PCDH = 21;
    static constexpr std::uint8_t KENNER_PCDM = 22;
    static constexpr std::uint8_t KENNER_SERH = 23;
    static constexpr std::uint8_t KENNER_SERM = 24;
    static constexpr std::uint8_t KENNER_TERR = 25;
    static constexpr std::uint8_t KENNER_AxxxP = 30;
    static constexpr std::uint8_t KENNER_ASCCP = 31;
    static constexpr std::uint8_t KENNER_AAODI = 32;
    static constexpr std::uint8_t KENNER_AAIDI = 33;
    static constexpr std::uint8_t KENNER_VERS = 41;

    // Block sizes
    static constexpr std::int32_t SIZE_QUIT = 10;
    static constexpr std::int32_t SIZE_STAT = 10;
    static constexpr std::int32_t SIZE_COMM = 220;
    static constexpr std::int32_t SIZE_IDI = 32;
    static constexpr std::int32_t SIZE_ODI = 32;
    static constexpr std::int32_t SIZE_SST = 64;
    static constexpr std::int32_t SIZE_AIDI = 256;
    static constexpr std::int32_t SIZE_AODI = 256;
    static constexpr std::int32_t SIZE_CAXD = 64;
    static constexpr std::int32_t SIZE_POI = 32;
    static constexpr std::int32_t SIZE_PII = 32;
    static constexpr std::int32_t SIZE_PPI = 32;
    static constexpr std::int32_t SIZE_CDI = 128;
    static constexpr std::int32_t SIZE_PCD = 128;

    // Addressing
    static constexpr std::uint8_t B_SLAVE = 0x20;
    static constexpr std::uint8_t SLAVE_ADR_MASKE = 0x1F;
    static constexpr std::uint8_t B_INDEX = 1;
    static constexpr std::uint8_t SLAVE_INDEX_MASKE = 0x3E;

    // Channels
    static constexpr std::uint8_t KANAL_1 = 0;
    static constexpr std::uint8_t KANAL_2 = 1;
    static constexpr std::uint8_t KANAL_3 = 2;
    static constexpr std::uint8_t KANAL_4 = 3;

    // Positions in the status and command blocks
    static constexpr std::uint8_t POS_STA_MODE = 0;
    static constexpr std::uint8_t POS_STA_STATUS = 4;
    static constexpr std::uint8_t POS_COM_COMMAND = 2;
    static constexpr std::uint8_t POS_COM_D0 = 6;
    static constexpr std::uint8_t POS_COM_D1 = 7;
    static constexpr std::uint8_t POS_COM_D2 = 8;
    static constexpr std::uint8_t POS_COM_D3 = 9;

    // Master mode bits
    static constexpr std::uint32_t MASTER_MODE_PROTECT = 0x01;
    static constexpr std::uint32_t MASTER_MODE_ONLINE = 0x02;
    static constexpr std::uint32_t MASTER_MODE_DATA = 0x04;
    static constexpr std::uint32_t MASTER_MODE_ADRESS = 0x08;
    static constexpr std::uint32_t MASTER_MODE_SLAVE = 0x10;
    static constexpr std::uint32_t MASTER_MODE_MASTER = 0x20;
    static constexpr std::uint32_t MASTER_SET_OFFLINE = 0x100;
    static constexpr std::uint32_t MASTER_SET_PROTECT = 0x200;

    // Commands
    static constexpr std::uint8_t HOST_CMD_KEIN = 0x00;
    static constexpr std::uint8_t HOST_CMD_MASTER_MODE = 0x01;
    static constexpr std::uint8_t HOST_CMD_CHANGE_ADR = 0x02;
    static constexpr std::uint8_t HOST_CMD_SLAVE_PROJECT = 0x03;
    static constexpr std::uint8_t HOST_CMD_COM_CONFIG = 0x10;
    static constexpr std::uint8_t HOST_CMD_FIRM_UPDATE = 0xF0;
    static constexpr std::uint8_t HOST_CMD_VERSION_READ = 0xF1;
    static constexpr std::uint8_t HOST_CMD_FLASH_WRITE = 0xF2;
    static constexpr std::uint8_t HOST_CMD_HARDW_INIT = 0xF8;
    static constexpr std::uint8_t HOST_CMD_MASTER_DIREKT = 0xFA;

    // Command parameters
    static constexpr std::uint8_t CMD_PAR_LINE = 1;
    static constexpr std::uint8_t CMD_PAR_MASTER = 2;
    static constexpr std::uint8_t CMD_PAR_PROJEKT = 3;
    static constexpr std::uint8_t CMD_PAR_PROJ_NICHT = 0;
    static constexpr std::uint8_t CMD_PAR_PROJ_AKT = 1;
    static constexpr std::uint8_t CMD_PAR_PROJ_DATEN = 2;
    static constexpr std::uint8_t CMD_PAR_STEU = 1;
    static constexpr std::uint8_t CMD_PAR_RESET = 2;
    static constexpr std::uint8_t CMD_PAR_PROG_TINY = 3;
    static constexpr std::uint8_t CMD_PAR_PROG_ASI4U = 4;
    static constexpr std::uint8_t CMD_PAR_PROG_EEPROM = 5;
    static constexpr std::uint8_t CMD_PAR_FORMAT = 0xFA;
    static constexpr std::uint8_t CMD_PAR_JMP_PROG = 0x33;

    // Host status (status block, POS_STA_STATUS)
    static constexpr std::uint8_t HOST_STA_IDLE = 0;
    static constexpr std::uint8_t HOST_STA_BUSY = 1;
    static constexpr std::uint8_t HOST_STA_OK = 2;
    static constexpr std::uint8_t HOST_STA_ERR_CMD = 3;
    static constexpr std::uint8_t HOST_STA_NOK = 4;
    static constexpr std::uint8_t HOST_STA_SND = 5;
    static constexpr std::uint8_t HOST_STA_SD0 = 6;
    static constexpr std::uint8_t HOST_STA_SD2 = 7;
    static constexpr std::uint8_t HOST_STA_DE = 8;
    static constexpr std::uint8_t HOST_STA_RE = 9;
    static constexpr std::uint8_t HOST_STA_SE = 10;
    static constexpr std::uint8_t HOST_STA_AT = 11;
    static constexpr std::uint8_t HOST_STA_ET = 12;

    // Slave status bits
    static constexpr std::uint8_t SLAVE_STATUS_ADRESS = 0x01;
    static constexpr std::uint8_t SLAVE_STATUS_PERI = 0x02;
    static constexpr std::uint8_t SLAVE_STATUS_OPT = 0x04;
    static constexpr std::uint8_t SLAVE_STATUS_EEPROM = 0x08;
    static constexpr std::uint8_t SLAVE_STATUS_DETECTED = 0x10;
    static constexpr std::uint8_t SLAVE_STATUS_ACTIVATED = 0x20;
    static constexpr std::uint8_t SLAVE_STATUS_PROJECTED = 0x40;
    static constexpr std::uint8_t SLAVE_STATUS_PROTERR = 0x80;

    // Master flags
    static constexpr std::uint8_t MASTER_FLAG_CONFIG_OK = 0x01;
    static constexpr std::uint8_t MASTER_FLAG_SLAVE_0 = 0x02;
    static constexpr std::uint8_t MASTER_FLAG_DATA_EXCH = 0x04;
    static constexpr std::uint8_t MASTER_FLAG_POWER_OK = 0x10;
    static constexpr std::uint8_t MASTER_FLAG_PROTERROR = 0x80;

    // Result of GetSlaveData
    static constexpr std::uint8_t SLAVE_DATEN_OK = 0;
    static constexpr std::uint8_t SLAVE_DATEN_FEHL_KENNUNG = 1;
    static constexpr std::uint8_t SLAVE_DATEN_FEHL_KANAL = 2;
    static constexpr std::uint8_t SLAVE_DATEN_FEHL_CTTX = 3;
    // An address beyond 0-63 (GetSlaveData, SetSlaveData), or a value that does not fit the
    // slave's field (SetSlaveData: outputs are 0-15): refused, nothing read or stored.
    static constexpr std::uint8_t SLAVE_DATEN_FEHL_ADRESSE = 4;
    static constexpr std::uint8_t SLAVE_DATEN_FEHL_WERT = 5;

    // Telegram flag (GetTeleStatus)
    static constexpr std::uint8_t TELE_EMPFANGEN = 1;
};

} // namespace Velquin
