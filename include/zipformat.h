// The ZIP format's own numbers: signatures, record sizes and the positions of their
// fields, flag bits, method, version and host numbers, extra-field tags, and the bundle
// settings record. The names are those of the packer's layout module and the tests'
// archive writer. Field positions count from the record's first byte, its signature.
#pragma once

#include <cstdint>

// Little-endian fields.
inline uint16_t makeword(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t makelong(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t makelong64(const unsigned char* p) { return makelong(p) | ((uint64_t)makelong(p + 4) << 32); }

// Signatures: "PK" and two bytes. Only the last two are written here, so that no whole
// signature appears in the program's own image; the archive unit puts them together.
constexpr int SIG_SIZE = 4;
inline constexpr char SIG_LOCAL_TAIL[] = "\003\004";
inline constexpr char SIG_CENTRAL_TAIL[] = "\001\002";
inline constexpr char SIG_END_TAIL[] = "\005\006";
inline constexpr char SIG_END64_LOCATOR_TAIL[] = "\006\007";
inline constexpr char SIG_END64_TAIL[] = "\006\006";

// Local file header.
constexpr int LOCAL_SIZE = 30;
constexpr int LOCAL_VERSION_AT = 4;  // version needed: number, host
constexpr int LOCAL_FLAGS_AT = 6;
constexpr int LOCAL_METHOD_AT = 8;
constexpr int LOCAL_TIME_AT = 10;
constexpr int LOCAL_DATE_AT = 12;
constexpr int LOCAL_CRC_AT = 14;
constexpr int LOCAL_CSIZE_AT = 18;
constexpr int LOCAL_USIZE_AT = 22;
constexpr int LOCAL_NAME_LEN_AT = 26;
constexpr int LOCAL_EXTRA_LEN_AT = 28;

// Central directory file header.
constexpr int CENTRAL_SIZE = 46;
constexpr int CENTRAL_MADE_BY_AT = 4;  // version made by: number, host
constexpr int CENTRAL_VERSION_AT = 6;  // version needed: number, host
constexpr int CENTRAL_FLAGS_AT = 8;
constexpr int CENTRAL_METHOD_AT = 10;
constexpr int CENTRAL_TIME_AT = 12;
constexpr int CENTRAL_DATE_AT = 14;
constexpr int CENTRAL_CRC_AT = 16;
constexpr int CENTRAL_CSIZE_AT = 20;
constexpr int CENTRAL_USIZE_AT = 24;
constexpr int CENTRAL_NAME_LEN_AT = 28;
constexpr int CENTRAL_EXTRA_LEN_AT = 30;
constexpr int CENTRAL_COMMENT_LEN_AT = 32;
constexpr int CENTRAL_DISK_AT = 34;
constexpr int CENTRAL_INTERNAL_AT = 36;
constexpr int CENTRAL_EXTERNAL_AT = 38;
constexpr int CENTRAL_OFFSET_AT = 42;  // the local header's offset

// End-of-central-directory record; the archive comment follows it.
constexpr int END_SIZE = 22;
constexpr int END_DISK_AT = 4;
constexpr int END_CD_DISK_AT = 6;
constexpr int END_DISK_ENTRIES_AT = 8;
constexpr int END_ENTRIES_AT = 10;
constexpr int END_CD_SIZE_AT = 12;
constexpr int END_CD_OFFSET_AT = 16;
constexpr int END_COMMENT_LEN_AT = 20;

// ZIP64 end-of-central-directory record (its fixed part; extensible data may follow).
// Its size field counts the bytes after itself, from byte 12 on.
constexpr int END64_SIZE = 56;
constexpr int END64_RECORD_SIZE_AT = 4;
constexpr uint64_t END64_BODY = END64_SIZE - 12;
constexpr int END64_DISK_ENTRIES_AT = 24;
constexpr int END64_ENTRIES_AT = 32;
constexpr int END64_CD_SIZE_AT = 40;
constexpr int END64_CD_OFFSET_AT = 48;

// ZIP64 end-of-central-directory locator, right in front of the end record.
constexpr int LOCATOR_SIZE = 20;
constexpr int LOCATOR_END64_AT = 8;  // the ZIP64 end record's offset

// Data descriptor after an entry's data (flag bit 3): CRC and 32-bit sizes, 4 bytes more
// with its optional signature; with 64-bit sizes (ZIP64) 24 bytes with the signature.
constexpr int DESCRIPTOR_SIZE = 12;
constexpr int DESCRIPTOR_SIG_SIZE = 16;
constexpr int DESCRIPTOR64_SIG_SIZE = 24;

// The all-ones values that send a reader to the ZIP64 records.
constexpr uint32_t MAX16 = 0xFFFF;
constexpr uint32_t MAX32 = 0xFFFFFFFFu;

// General-purpose flag bits.
constexpr unsigned FLAG_ENCRYPTED = 0x0001;
constexpr unsigned FLAG_DESCRIPTOR = 0x0008;         // CRC and sizes follow the data
constexpr unsigned FLAG_PATCHED = 0x0020;            // patch data against another file
constexpr unsigned FLAG_STRONG_ENCRYPTION = 0x0040;  // encrypted with a certificate or a stronger cipher
constexpr unsigned FLAG_UTF8 = 0x0800;               // the name and comment are UTF-8

// Internal and external attribute bits.
constexpr unsigned INTERNAL_TEXT = 0x0001;
constexpr unsigned DOS_ATTR_READONLY = 0x01;
constexpr unsigned DOS_ATTR_LABEL = 0x08;
constexpr unsigned DOS_ATTR_DIR = 0x10;

// Compression methods.
constexpr unsigned METHOD_STORED = 0;
constexpr unsigned METHOD_DEFLATED = 8;
constexpr unsigned METHOD_LZMA = 14;

// Format versions as "version needed" numbers: tens and units.
constexpr unsigned VERSION_DEFLATED = 20;  // 2.0, the highest a plain archive needs
constexpr unsigned VERSION_VMS = 42;       // 4.2, the highest of a VMS archive read here
constexpr unsigned VERSION_ZIP64 = 45;     // 4.5, the 64-bit extensions
constexpr unsigned VERSION_LZMA = 63;      // 6.3, which LZMA entries need
constexpr unsigned VERSION_READ = 63;      // the highest read, where the method is one the stub has

// Host numbers of the "version made by" high byte.
enum : int {
    HOST_MSDOS = 0,
    HOST_AMIGA = 1,
    HOST_VMS = 2,
    HOST_UNIX = 3,
    HOST_VM_CMS = 4,
    HOST_ATARI = 5,
    HOST_OS2 = 6,
    HOST_MAC = 7,
    HOST_CPM = 9,
    HOST_TOPS20 = 10,
    HOST_NTFS = 11,
    HOST_QDOS = 12,
    HOST_ACORN = 13,
    HOST_VFAT = 14,
    HOST_MVS = 15,
    HOST_BEOS = 16,
    HOST_TANDEM = 17,
    HOST_THEOS = 18,
};

// Extra-field blocks: u16 tag, u16 data length, the data.
constexpr int EXTRA_HEADER_SIZE = 4;
constexpr unsigned EXTRA_ZIP64 = 0x0001;   // 64-bit sizes, offset and disk of an entry
constexpr unsigned EXTRA_UT = 0x5455;      // extended timestamp: flags, then mtime, atime, ctime
constexpr unsigned EXTRA_UX = 0x7855;      // Unix UID and GID, 16 bits each
constexpr unsigned EXTRA_UX_OLD = 0x5855;  // old Unix block: atime, mtime, optionally UID and GID

// The longest directory path that path mapping creates.
constexpr int DIR_PATH_MAX_LEN = 1021;

// The bundle settings field: 32 bytes in the stub's own image, a 16-byte marker by which
// the packer finds them in the stub's file, then the file position of the settings
// record's body (u64), the body's length (u32) and its CRC-32 (u32), little-endian on
// every machine. All three are zero in a stub that no packer has given settings; a
// bundle has settings only when they are not. The marker is spelled once, in the
// field's own initializer, so that it occurs once in the image.
constexpr unsigned SET_FIELD_SIZE = 32;
constexpr unsigned SET_FIELD_MARKER_SIZE = 16;
constexpr unsigned SET_FIELD_OFFSET_AT = 16;
constexpr unsigned SET_FIELD_LENGTH_AT = 24;
constexpr unsigned SET_FIELD_CRC_AT = 28;
static_assert(SET_FIELD_CRC_AT + 4 == SET_FIELD_SIZE, "the CRC ends the field");

// The settings record where the field points: a body of records (u16 tag, u32 length,
// the value), then the trailer: u32 body length, u32 CRC-32 of the body, u16 version,
// u16 reserved (0), the magic bytes. The trailer's length and CRC repeat the field's.
constexpr unsigned SET_RECORD_HEADER_SIZE = 6;
constexpr unsigned SET_TRAILER_SIZE = 20;
constexpr unsigned SET_TRAILER_CRC_AT = 4;
constexpr unsigned SET_TRAILER_VERSION_AT = 8;
constexpr unsigned SET_TRAILER_RESERVED_AT = 10;
constexpr unsigned SET_TRAILER_MAGIC_AT = 12;
constexpr uint32_t SET_BODY_MAX = 1u << 20;
constexpr unsigned SET_VERSION = 1;
inline constexpr char SET_MAGIC[] = "VXSFXSET";
static_assert(SET_TRAILER_MAGIC_AT + sizeof SET_MAGIC - 1 == SET_TRAILER_SIZE, "the magic ends the trailer");
// The flag records (TEMPDIR, VERIFY, NEEDROOT, CONFIRM, QUIET) carry no value.
enum : unsigned {
    TAG_TARGET = 1,    // the target directory: absolute, or relative to where the bundle runs
    TAG_TEMPDIR = 2,   // extract into a fresh temporary directory
    TAG_COMMAND = 3,   // the command's arguments, each NUL-ended
    TAG_LICENSE = 4,   // the license text
    TAG_VERIFY = 5,    // test every entry and the free space first
    TAG_LABEL = 6,     // one line that names the bundle
    TAG_HELP = 7,      // the maker's text for --help
    TAG_NEEDROOT = 8,  // extract only when the effective user is root
    TAG_CONFIRM = 9,   // ask before the command runs
    TAG_QUIET = 10,    // no progress line on a terminal
    TAG_LAST = TAG_QUIET,
};
