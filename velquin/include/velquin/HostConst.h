#pragma once

#include <velquin/Export.h>

#include <cstdint>

namespace Velquin {

// The public vocabulary of the host telegram protocol: identifiers, block sizes and positions,
// commands and status codes of the AS-Interface master. The names are the protocol's own (German);
// English aliases stand beside those a program meets most.
//
// Identifiers and direction: every data block of the master has an identifier (KENNER_*). A
// telegram with an ODD identifier is a request - the master answers with the block's bytes, which
// land in the host table (read them with GetData, GetDataString, GetSlaveData). A telegram with an
// EVEN identifier writes: it carries bytes of the host table to the master, which acknowledges it
// without data. (KENNER_LESEN/KENNER_SCHREIBEN are no such directions; see there.) Identifier 0 is
// the master's acknowledge block and, like the odd ones, arrives with data.
//
// Index: for the text blocks (SERH, SERM: 35 bytes an element; VERS: 32) the telegram's index is an
// element number; for every other block it is a byte offset. GetData/SetData/GetDataString with a
// count always take byte offsets; GetDataString with a text takes an element number.
struct VELQUIN_EXPORT HOSTconst {
    // Port status (GetComPortStatus)
    static constexpr std::int32_t COM_PORT_KEINE = 0;     // not connected
    static constexpr std::int32_t COM_PORT_ERROR = 1;     // the serial port could not be opened or failed (GetComPortError says why); retried
    static constexpr std::int32_t COM_PORT_CONNECT = 2;   // the transport is open; no telegram lately
    static constexpr std::int32_t COM_PORT_ACTIVE = 3;    // good telegrams arrive: one within the last 10 cycles and 2 s
    static constexpr std::int32_t PORT_NONE = COM_PORT_KEINE;
    static constexpr std::int32_t PORT_ERROR = COM_PORT_ERROR;
    static constexpr std::int32_t PORT_CONNECTED = COM_PORT_CONNECT;
    static constexpr std::int32_t PORT_ACTIVE = COM_PORT_ACTIVE;

    // Data mode of DataExchange
    static constexpr std::int32_t DATA_MODE_NORMAL = 0;
    static constexpr std::int32_t DATA_MODE_DEBUG = 1;

    // Firmware update result
    static constexpr std::int32_t FIRM_UPDATE_OK = 0;
    static constexpr std::int32_t FIRM_UPDATE_ERROR_COM = 1;
    static constexpr std::int32_t FIRM_UPDATE_ERROR_PFAD = 2;
    static constexpr std::int32_t FIRM_UPDATE_ERROR_DATEN = 3;
    static constexpr std::int32_t FIRM_UPDATE_ERROR_PATH = FIRM_UPDATE_ERROR_PFAD;   // file cannot be opened
    static constexpr std::int32_t FIRM_UPDATE_ERROR_DATA = FIRM_UPDATE_ERROR_DATEN;  // file is no firmware file

    // Telegram identifiers: meaning, direction (R: odd, a request; W: even, a write), block size in
    // bytes and element length (1 for byte blocks).
    static constexpr std::uint8_t ANZ_KENNER = 42;        // number of identifiers (0-41)
    static constexpr std::uint8_t ID_COUNT = ANZ_KENNER;
    // Not directions: the values name identifiers 0 and 1 (acknowledge, status) in old programs.
    // Requests are the odd identifiers, writes the even ones.
    static constexpr std::uint8_t KENNER_LESEN = 0;
    static constexpr std::uint8_t KENNER_SCHREIBEN = 1;
    static constexpr std::uint8_t KENNER_QUIT = 0;        // acknowledge block; arrives from the master (10 B)
    static constexpr std::uint8_t KENNER_STAT = 1;        // R status block: mode at POS_STA_MODE, HOST_STA_* at POS_STA_STATUS (10 B)
    static constexpr std::uint8_t KENNER_COMM = 2;        // W command block: command at 2, parameters at 6-9 (220 B)
    static constexpr std::uint8_t KENNER_IDI = 3;         // R input data image: byte per address, A slave low half, B high (32 B)
    static constexpr std::uint8_t KENNER_ODI = 4;         // W output data image, laid out as IDI (32 B); cannot be read back
    static constexpr std::uint8_t KENNER_SST = 9;         // R slave status table: byte per slave index, SLAVE_STATUS_* bits (64 B)
    static constexpr std::uint8_t KENNER_AIDI = 11;       // R analogue inputs: 4 bytes per slave index (256 B)
    static constexpr std::uint8_t KENNER_AODI = 12;       // W analogue outputs: 4 bytes per slave index (256 B)
    static constexpr std::uint8_t KENNER_CAXD = 13;       // R analogue configuration: 2 bytes per slave index, low first (64 B)
    static constexpr std::uint8_t KENNER_PII = 15;        // R block PII (32 B)
    static constexpr std::uint8_t KENNER_POI = 16;        // W block POI (32 B)
    static constexpr std::uint8_t KENNER_PPIH = 17;       // R block PPI (32 B, shared with 18)
    static constexpr std::uint8_t KENNER_PPIM = 18;       // W block PPI
    static constexpr std::uint8_t KENNER_CDI = 19;        // R configuration data image: 2 bytes per slave index, low first (128 B)
    static constexpr std::uint8_t KENNER_PCDH = 21;       // R block PCD (128 B, shared with 22)
    static constexpr std::uint8_t KENNER_PCDM = 22;       // W block PCD
    static constexpr std::uint8_t KENNER_SERH = 23;       // R texts SERH: 71 elements of 35 B (2485 B)
    static constexpr std::uint8_t KENNER_SERM = 24;       // W texts SERM: 71 elements of 35 B (2485 B)
    static constexpr std::uint8_t KENNER_TERR = 25;       // R no block in the host table; only its flag is set
    static constexpr std::uint8_t KENNER_AxxxP = 30;      // W no block; only its flag is set
    static constexpr std::uint8_t KENNER_ASCCP = 31;      // R records into SST, CDI, CAXD and PII (no block of its own)
    static constexpr std::uint8_t KENNER_AAODI = 32;      // W no block; only its flag is set
    static constexpr std::uint8_t KENNER_AAIDI = 33;      // R records into AIDI (no block of its own)
    static constexpr std::uint8_t KENNER_VERS = 41;       // R version texts: 16 elements of 32 B (512 B)
    static constexpr std::uint8_t ID_ACK = KENNER_QUIT;
    static constexpr std::uint8_t ID_STATUS = KENNER_STAT;
    static constexpr std::uint8_t ID_COMMAND = KENNER_COMM;
    static constexpr std::uint8_t ID_INPUTS = KENNER_IDI;
    static constexpr std::uint8_t ID_OUTPUTS = KENNER_ODI;
    static constexpr std::uint8_t ID_SLAVE_STATUS = KENNER_SST;
    static constexpr std::uint8_t ID_ANALOG_INPUTS = KENNER_AIDI;
    static constexpr std::uint8_t ID_ANALOG_OUTPUTS = KENNER_AODI;
    static constexpr std::uint8_t ID_ANALOG_CONFIG = KENNER_CAXD;
    static constexpr std::uint8_t ID_CONFIG_DATA = KENNER_CDI;
    static constexpr std::uint8_t ID_TEXTS_READ = KENNER_SERH;
    static constexpr std::uint8_t ID_TEXTS_WRITE = KENNER_SERM;
    static constexpr std::uint8_t ID_VERSION = KENNER_VERS;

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
    // The text blocks: element length and count.
    static constexpr std::int32_t TEXT_LEN_SER = 35;
    static constexpr std::int32_t TEXT_COUNT_SER = 71;
    static constexpr std::int32_t SIZE_SERH = TEXT_LEN_SER * TEXT_COUNT_SER;
    static constexpr std::int32_t SIZE_SERM = TEXT_LEN_SER * TEXT_COUNT_SER;
    static constexpr std::int32_t TEXT_LEN_VERS = 32;
    static constexpr std::int32_t TEXT_COUNT_VERS = 16;
    static constexpr std::int32_t SIZE_VERS = TEXT_LEN_VERS * TEXT_COUNT_VERS;

    // Addressing: a slave address is 0-31, +B_SLAVE (0x20) for the B slave of an A/B pair; a slave
    // index is 2 x (address AND 31), +1 for a B slave (GetSlaveIndex, GetSlaveAdresse).
    static constexpr std::uint8_t B_SLAVE = 0x20;
    static constexpr std::uint8_t SLAVE_ADR_MASKE = 0x1F;
    static constexpr std::uint8_t B_INDEX = 1;
    static constexpr std::uint8_t SLAVE_INDEX_MASKE = 0x3E;

    // Channels
    static constexpr std::uint8_t KANAL_1 = 0;
    static constexpr std::uint8_t KANAL_2 = 1;
    static constexpr std::uint8_t KANAL_3 = 2;
    static constexpr std::uint8_t KANAL_4 = 3;
    static constexpr std::uint8_t CHANNEL_1 = KANAL_1;
    static constexpr std::uint8_t CHANNEL_2 = KANAL_2;
    static constexpr std::uint8_t CHANNEL_3 = KANAL_3;
    static constexpr std::uint8_t CHANNEL_4 = KANAL_4;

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

    // Host status (status block, POS_STA_STATUS): the master's answer to the last command. The
    // master sends the status block after each command. During the firmware update 3 means "the
    // running firmware refused the command" and 4 "the update function is ready". The values 5-12
    // are further states of the master's own sequence, passed on as they come.
    static constexpr std::uint8_t HOST_STA_IDLE = 0;      // no command
    static constexpr std::uint8_t HOST_STA_BUSY = 1;      // working on it
    static constexpr std::uint8_t HOST_STA_OK = 2;        // done
    static constexpr std::uint8_t HOST_STA_ERR_CMD = 3;   // command refused
    static constexpr std::uint8_t HOST_STA_NOK = 4;       // not done (update: the update function answers)
    static constexpr std::uint8_t HOST_STA_SND = 5;
    static constexpr std::uint8_t HOST_STA_SD0 = 6;
    static constexpr std::uint8_t HOST_STA_SD2 = 7;
    static constexpr std::uint8_t HOST_STA_DE = 8;
    static constexpr std::uint8_t HOST_STA_RE = 9;
    static constexpr std::uint8_t HOST_STA_SE = 10;
    static constexpr std::uint8_t HOST_STA_AT = 11;
    static constexpr std::uint8_t HOST_STA_ET = 12;

    // Slave status bits (slave status table, one byte per slave index)
    static constexpr std::uint8_t SLAVE_STATUS_ADRESS = 0x01;      // address flag
    static constexpr std::uint8_t SLAVE_STATUS_PERI = 0x02;        // peripheral fault
    static constexpr std::uint8_t SLAVE_STATUS_OPT = 0x04;         // option flag
    static constexpr std::uint8_t SLAVE_STATUS_EEPROM = 0x08;      // EEPROM flag
    static constexpr std::uint8_t SLAVE_STATUS_DETECTED = 0x10;    // the master detects the slave
    static constexpr std::uint8_t SLAVE_STATUS_ACTIVATED = 0x20;   // the slave takes part in the data exchange
    static constexpr std::uint8_t SLAVE_STATUS_PROJECTED = 0x40;   // the slave is in the projected configuration
    static constexpr std::uint8_t SLAVE_STATUS_PROTERR = 0x80;     // protocol errors seen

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
    static constexpr std::uint8_t SLAVE_DATA_OK = SLAVE_DATEN_OK;
    static constexpr std::uint8_t SLAVE_DATA_BAD_ID = SLAVE_DATEN_FEHL_KENNUNG;       // no slave values of this kind
    static constexpr std::uint8_t SLAVE_DATA_BAD_CHANNEL = SLAVE_DATEN_FEHL_KANAL;    // channel beyond 0-4
    static constexpr std::uint8_t SLAVE_DATA_NO_CONFIG = SLAVE_DATEN_FEHL_CTTX;       // no analogue configuration
    static constexpr std::uint8_t SLAVE_DATA_BAD_ADDRESS = SLAVE_DATEN_FEHL_ADRESSE;
    static constexpr std::uint8_t SLAVE_DATA_BAD_VALUE = SLAVE_DATEN_FEHL_WERT;

    // Telegram flag (GetTeleStatus): set when a telegram of the identifier arrived; reading it
    // with GetTeleStatus clears it.
    static constexpr std::uint8_t TELE_EMPFANGEN = 1;
    static constexpr std::uint8_t TELE_RECEIVED = TELE_EMPFANGEN;
};

} // namespace Velquin
