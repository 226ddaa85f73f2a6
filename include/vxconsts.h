// Constants shared by every unit: result codes, message flags, fixed sizes and the
// small code families (string modes, path-mapping results, decoder results).
#pragma once

// Result codes; most operations return one and the run's exit status is one.
enum : int {
    RC_OK = 0,
    RC_WARNING = 1,
    RC_ERROR = 2,
    RC_SEVERE = 3,
    RC_NO_MEMORY = 4,
    RC_INFLATE_NO_MEMORY = 6,
    RC_NO_ARCHIVE = 9,
    RC_BAD_OPTIONS = 10,
    RC_NO_MATCH = 11,
    RC_DECLINED = 12,  // the bundle's license was not accepted
    RC_NEEDS_ROOT = 13,  // the bundle extracts only for the root user
    RC_DISK_FULL = 50,
    RC_EOF = 51,
    RC_IS_DIRECTORY = 76,
    RC_SIGNAL = 80,
    RC_UNSUPPORTED = 81,
    RC_CANT_RUN = 126,   // the bundle's command exists but cannot be started
    RC_NOT_FOUND = 127,  // the bundle's command was not found
};

// What the run shows instead of extracting (list_mode): a line per entry and a total, or
// the bundle as a whole.
enum : int { LIST_ENTRIES = 1, LIST_INFO = 2 };

// Message flags passed with every message to the sink.
enum : unsigned {
    MSG_STDERR = 0x001,
    MSG_NEWLINE_BEFORE = 0x020,
    MSG_NEWLINE_AFTER = 0x040,
    MSG_QUERY = 0x080,
    MSG_WARNING = 0x200,
    MSG_DIAGNOSTIC = 0x400,
};

// Fixed sizes.
constexpr int INBUF_SIZE = 8192;                         // one input block
constexpr int INBUF_SPARE = 4;                           // look-ahead bytes behind the block
constexpr unsigned OUTBUF_SIZE = 32768;                  // text-conversion buffer (plus one NUL byte)
constexpr unsigned WINDOW_SIZE = 32768;                  // sliding window / copy buffer of stored entries
constexpr unsigned STREAM_BLOCK_SIZE = 4 * WINDOW_SIZE;  // large reads of an entry's data
constexpr unsigned WINDOW_SLACK = 288;                   // bytes behind the window that the fast decoder may run into
// A name rendered for a message takes at most four characters per byte (an octal escape),
// so a name or link target of up to SHOWN_WHOLE bytes is always shown whole; longer ones
// are cut. A message holds two rendered names and its own text, and whole comment chunks.
constexpr unsigned SHOWN_WHOLE = 4095;
constexpr unsigned SHOWN_NAME_SIZE = 4 * SHOWN_WHOLE + 1;
constexpr unsigned MESSAGE_SIZE = 2 * SHOWN_NAME_SIZE + 1024;
static_assert(MESSAGE_SIZE >= WINDOW_SIZE, "a comment chunk must fit in the message area");
constexpr int NAME_MAX_LEN = 1023;  // longest entry name kept
constexpr int LINK_MAX_LEN = 4095;  // longest symbolic link target made
constexpr int ENTRY_BATCH_SIZE = 64;
constexpr int ANSWER_SIZE = 9;
constexpr int FIND_SPAN = 66000;
constexpr int HOST_COUNT = 18;

// Modes of do_string.
enum : int { STR_SKIP = 0, STR_SHOW = 1, STR_NAME = 2, STR_EXTRA = 3 };

// Results of check_for_newer.
enum : int { FILE_ABSENT = -1, FILE_OLDER = 0, FILE_NOT_OLDER = 1 };

// Result bits of the extra-field scanner.
enum : unsigned { UT_MTIME = 0x001, UT_ATIME = 0x002, UT_CTIME = 0x004, UX_IDS = 0x100 };

// Results of mapname and checkdir.
enum : int {
    MAP_OK = 0,
    MAP_SKIP = 2,
    MAP_ERROR = 3,
    MAP_TOO_LONG = 4,
    MAP_NO_MEMORY = 10,
    MAP_DIR_CREATED = 77,
    MAP_VOLUME_LABEL = 78,
    CD_BAD_CODE = 99,
};

// Function codes of checkdir.
enum : int { CD_BEGIN = 1, CD_ADD_DIR = 2, CD_ADD_NAME = 3, CD_TAKE_PATH = 4, CD_FINISH = 5 };

// Results of the decoder: inflate, inflate_codes and the block decoders behind them.
//
//   INFLATE_OK         0  the stream (or the block's codes) decoded to its end
//   INFLATE_BAD_DATA   1  the data end before the last block ends; a stored block's length
//                         and its complement disagree; a dynamic header's counts exceed
//                         288 literal/length or 32 distance codes; a code-length repeat
//                         runs past the lengths; an incomplete code-length or literal/length
//                         code (huft_build's HUFT_INCOMPLETE); length codes without a
//                         distance code; a bit pattern that no symbol has; the symbols 286,
//                         287, 30 or 31; a distance before the entry's first byte
//   INFLATE_BAD_CODE   2  block type 3; an oversubscribed code (huft_build's
//                         HUFT_OVERSUBSCRIBED, handed on as it is)
//   INFLATE_NO_MEMORY  3  a decoding table could not be allocated (huft_build's
//                         HUFT_NO_MEMORY, handed on as it is)
enum : int { INFLATE_OK = 0, INFLATE_BAD_DATA = 1, INFLATE_BAD_CODE = 2, INFLATE_NO_MEMORY = 3 };

// Results of huft_build. The block decoders return them as their own results, so that
// each has the value of the decoder's result it stands for.
enum : int { HUFT_OK = 0, HUFT_INCOMPLETE = 1, HUFT_OVERSUBSCRIBED = 2, HUFT_NO_MEMORY = 3 };
static_assert((int)HUFT_OK == INFLATE_OK && (int)HUFT_INCOMPLETE == INFLATE_BAD_DATA &&
                  (int)HUFT_OVERSUBSCRIBED == INFLATE_BAD_CODE && (int)HUFT_NO_MEMORY == INFLATE_NO_MEMORY,
              "huft_build's results are handed on as the decoder's");

// Operation codes of decoding-table entries.
enum : unsigned char { OP_END_BLOCK = 15, OP_LITERAL = 16, OP_INVALID = 99 };
