#include "engine/core/text_decode.h"

#include "common/utf8.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#include <memory>
#include <type_traits>
#endif

namespace updater::engine {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

// Decoded text is handed on in pieces of about this size.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

// Gathers decoded text and hands it to the sink in pieces; flushed only between characters.
class Pieces {
public:
    explicit Pieces(const TextSink& sink) : sink_(sink) {}
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    std::string& text() { return text_; }

    void flush_if_full() {
        if (text_.size() >= PIECE_BYTES) {
            flush();
        }
    }

    void flush() {
        if (!text_.empty()) {
            sink_(text_);
            text_.clear();
        }
    }

    // Body bytes that are already the text: a long run goes on as it is, without a copy.
    void append_run(std::string_view run) {
        if (run.size() >= PIECE_BYTES) {
            flush();
            sink_(run);
        } else {
            text_.append(run);
        }
    }

private:
    const TextSink& sink_;
    std::string text_;
};

// Runs of good bytes, as `good_run` measures them, pass as they are; every other byte becomes
// one U+FFFD.
template <typename GoodRun> void replace_bad_bytes(const std::string& body, GoodRun good_run, const TextSink& sink) {
    const std::string_view text(body);
    Pieces out(sink);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = good_run(text, i);
        out.append_run(text.substr(i, run));
        i += run;
        if (i < text.size()) {
            out.text() += REPLACEMENT;
            ++i;
        }
        out.flush_if_full();
    }
    out.flush();
}

std::size_t well_formed_run(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        // ASCII, most of a manifest, needs no decoding.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = utf8_char_at(text, i, Utf8Read::Strict);
        if (!c.valid) {
            break;
        }
        i += c.length;
    }
    return i - from;
}

std::size_t ascii_run(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
    }
    return i - from;
}

// Every byte that starts no well-formed sequence becomes one U+FFFD, and decoding goes on with the
// next byte: the same text Qt's decoder gives for the same bytes.
void repair_utf8(const std::string& body, const TextSink& sink) {
    replace_bad_bytes(body, well_formed_run, sink);
}

void decode_ascii(const std::string& body, const TextSink& sink) {
    replace_bad_bytes(body, ascii_run, sink);
}

// The charset name with everything but letters and digits dropped: "ISO_8859-1" and "iso88591"
// name the same charset.
std::string compact_name(const std::string& charset) {
    std::string name;
    for (const char ch : charset) {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    return name;
}

bool is_one_of(const std::string& name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// UTF-16 or UTF-32 in one byte order.
struct UnitForm {
    std::string_view name; // compact form
    std::size_t unit;      // bytes per code unit
    bool big_endian;       // the order when no byte-order mark decides
    bool reads_bom;        // a leading byte-order mark picks the order and is dropped
};

// Decoded here on every system: Windows' code pages have no UTF-32, and UTF-16 only as special
// code pages. The plain names take the order from a leading byte-order mark, which is dropped, and
// are little-endian without one, as browsers and the system's own converters read them; the names
// that carry the order keep a U+FEFF as text.
constexpr UnitForm UNIT_FORMS[] = {
    {"utf16", 2, false, true}, {"utf16be", 2, true, false}, {"utf16le", 2, false, false},
    {"utf32", 4, false, true}, {"utf32be", 4, true, false}, {"utf32le", 4, false, false},
};

char32_t unit_at(const std::string& body, std::size_t at, std::size_t unit, bool big_endian) {
    char32_t value = 0;
    for (std::size_t k = 0; k < unit; ++k) {
        value = (value << 8) | static_cast<unsigned char>(body[at + (big_endian ? k : unit - 1 - k)]);
    }
    return value;
}

// A surrogate without its partner, a value past U+10FFFF and a unit cut off by the end each
// become one U+FFFD, as browsers decode UTF-16.
void decode_units(const std::string& body, const UnitForm& form, const TextSink& sink) {
    const std::size_t size = body.size();
    const std::size_t unit = form.unit;
    bool big_endian = form.big_endian;
    std::size_t i = 0;
    if (form.reads_bom && size >= unit) {
        if (unit_at(body, 0, unit, true) == 0xfeff) {
            big_endian = true;
            i = unit;
        } else if (unit_at(body, 0, unit, false) == 0xfeff) {
            big_endian = false;
            i = unit;
        }
    }
    Pieces out(sink);
    for (; i + unit <= size; i += unit) {
        char32_t cp = unit_at(body, i, unit, big_endian);
        if (unit == 2 && cp >= 0xd800 && cp <= 0xdbff && i + 2 * unit <= size) {
            const char32_t low = unit_at(body, i + unit, unit, big_endian);
            if (low >= 0xdc00 && low <= 0xdfff) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                i += unit;
            }
        }
        append_utf8(out.text(), cp);
        out.flush_if_full();
    }
    if (i < size) {
        out.text() += REPLACEMENT;
    }
    out.flush();
}

#ifdef _WIN32

struct CodePageName {
    std::string_view name; // compact form
    UINT code_page;
};

// The charsets a server might still declare; anything else reads as UTF-8.
constexpr CodePageName CODE_PAGES[] = {
    {"windows1250", 1250}, {"cp1250", 1250},        {"xcp1250", 1250},      {"windows1251", 1251},
    {"cp1251", 1251},      {"xcp1251", 1251},       {"windows1252", 1252},  {"cp1252", 1252},
    {"xcp1252", 1252},     {"windows1253", 1253},   {"cp1253", 1253},       {"windows1254", 1254},
    {"cp1254", 1254},      {"windows1255", 1255},   {"cp1255", 1255},       {"windows1256", 1256},
    {"cp1256", 1256},      {"windows1257", 1257},   {"cp1257", 1257},       {"windows1258", 1258},
    {"cp1258", 1258},      {"windows874", 874},     {"cp874", 874},         {"koi8r", 20866},
    {"koi8", 20866},       {"cskoi8r", 20866},      {"koi", 20866},         {"koi8u", 21866},
    {"koi8ru", 21866},     {"cp866", 866},          {"ibm866", 866},        {"866", 866},
    {"csibm866", 866},     {"xmaccyrillic", 10007}, {"maccyrillic", 10007}, {"cp437", 437},
    {"ibm437", 437},       {"cp850", 850},          {"ibm850", 850},        {"iso88591", 28591},
    {"latin1", 28591},     {"l1", 28591},           {"cp819", 28591},       {"ibm819", 28591},
    {"isoir100", 28591},   {"csisolatin1", 28591},  {"iso88592", 28592},    {"latin2", 28592},
    {"iso88593", 28593},   {"latin3", 28593},       {"iso88594", 28594},    {"latin4", 28594},
    {"iso88595", 28595},   {"cyrillic", 28595},     {"iso88596", 28596},    {"iso88597", 28597},
    {"iso88598", 28598},   {"iso88599", 28599},     {"latin5", 28599},      {"iso885913", 28603},
    {"iso885915", 28605},  {"latin9", 28605},       {"shiftjis", 932},      {"sjis", 932},
    {"mskanji", 932},      {"windows31j", 932},     {"cp932", 932},         {"gbk", 936},
    {"gb2312", 936},       {"cp936", 936},          {"euckr", 949},         {"cp949", 949},
    {"big5", 950},         {"cp950", 950},
};

// Bytes decoded per call; a chunk that holds a bad byte is decoded again character by character.
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

// Appends the characters of data[0..size) to wide, or returns false (and appends nothing) when
// the code page has no character for some of the bytes.
bool append_wide(UINT code_page, const char* data, std::size_t size, std::wstring& wide) {
    const std::size_t old_size = wide.size();
    // One or two bytes per character in these code pages, so never more UTF-16 units than bytes.
    wide.resize(old_size + size);
    const int count = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, data, static_cast<int>(size),
                                          wide.data() + old_size, static_cast<int>(size));
    wide.resize(old_size + static_cast<std::size_t>(count > 0 ? count : 0));
    return count > 0;
}

// Appends UTF-16 text as UTF-8; a high surrogate at the end stays in `wide` for the next call.
void append_wide_as_utf8(std::wstring& wide, std::string& out) {
    std::size_t whole = wide.size();
    if (whole > 0 && wide[whole - 1] >= 0xd800 && wide[whole - 1] <= 0xdbff) {
        --whole;
    }
    if (whole > 0) {
        const int wide_size = static_cast<int>(whole);
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
        const std::size_t old_size = out.size();
        out.resize(old_size + static_cast<std::size_t>(bytes > 0 ? bytes : 0));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data() + old_size, bytes, nullptr, nullptr);
    }
    wide.erase(0, whole);
}

bool decode_with_system(const std::string& body, const std::string& charset, const TextSink& sink) {
    const std::string name = compact_name(charset);
    const auto found = std::find_if(std::begin(CODE_PAGES), std::end(CODE_PAGES),
                                    [&name](const CodePageName& entry) { return entry.name == name; });
    CPINFO info{};
    if (found == std::end(CODE_PAGES) || !IsValidCodePage(found->code_page) || !GetCPInfo(found->code_page, &info) ||
        info.MaxCharSize > 2) {
        return false;
    }
    const UINT code_page = found->code_page;
    const char* data = body.data();
    const std::size_t size = body.size();
    auto char_size = [&](std::size_t at) -> std::size_t {
        const bool lead = info.MaxCharSize == 2 && IsDBCSLeadByteEx(code_page, static_cast<BYTE>(data[at]));
        return lead && at + 1 < size ? 2 : 1;
    };

    Pieces out(sink);
    std::wstring wide;
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = start;
        while (end < size && end - start < CHUNK_BYTES) {
            end += char_size(end);
        }
        if (!append_wide(code_page, data + start, end - start, wide)) {
            while (start < end) {
                const std::size_t length = char_size(start);
                if (append_wide(code_page, data + start, length, wide)) {
                    start += length;
                } else {
                    wide += L'\xFFFD';
                    ++start;
                }
            }
        }
        start = std::max(start, end);
        append_wide_as_utf8(wide, out.text());
        out.flush_if_full();
    }
    if (!wide.empty()) {
        out.text() += REPLACEMENT; // a high surrogate without its partner
    }
    out.flush();
    return true;
}

#else

struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

bool decode_with_system(const std::string& body, const std::string& charset, const TextSink& sink) {
    // A plain name only: iconv reads "//TRANSLIT" and the like as options, and "" as the locale's charset.
    const bool plain = !charset.empty() && std::all_of(charset.begin(), charset.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' || ch == '_' || ch == '.' || ch == ':';
    });
    if (!plain) {
        return false;
    }
    iconv_t opened = iconv_open("UTF-8", charset.c_str());
    if (opened == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    const IconvHandle cd(opened);

    // iconv writes whole characters only, so every buffer ends between two.
    Pieces out(sink);
    char buffer[16 * 1024];
    char* in = const_cast<char*>(body.data()); // iconv's signature; it only reads
    std::size_t in_left = body.size();
    while (in_left > 0) {
        char* to = buffer;
        std::size_t to_left = sizeof buffer;
        const std::size_t result = iconv(cd.get(), &in, &in_left, &to, &to_left);
        const int err = errno;
        out.text().append(buffer, static_cast<std::size_t>(to - buffer));
        // Past a byte that starts no character here (EILSEQ) or a character cut off by the end
        // (EINVAL), iconv stops: one U+FFFD for that byte, then on with the next.
        if (result == static_cast<std::size_t>(-1) && (err != E2BIG || to == buffer)) {
            out.text() += REPLACEMENT;
            ++in;
            --in_left;
        }
        out.flush_if_full();
    }
    // Stateful charsets may still owe the characters of their shift state.
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    iconv(cd.get(), nullptr, nullptr, &to, &to_left);
    out.text().append(buffer, static_cast<std::size_t>(to - buffer));
    out.flush();
    return true;
}

#endif

} // namespace

std::string charset_of(const std::string& content_type) {
    std::string lower = content_type;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t pos = 0;
    while ((pos = lower.find(';', pos)) != std::string::npos) {
        ++pos;
        std::size_t start = lower.find_first_not_of(" \t", pos);
        if (start == std::string::npos || lower.compare(start, 7, "charset") != 0) {
            continue;
        }
        start = lower.find_first_not_of(" \t", start + 7);
        if (start == std::string::npos || lower[start] != '=') {
            continue;
        }
        start = lower.find_first_not_of(" \t", start + 1);
        if (start == std::string::npos) {
            return {};
        }
        std::size_t end = lower.find(';', start);
        std::string value = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.pop_back();
        }
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

void decode_body(const std::string& body, const std::string& content_type, const TextSink& sink) {
    const std::string charset = charset_of(content_type);
    const std::string name = compact_name(charset);
    if (is_one_of(name, {"usascii", "ascii", "iso646us", "csascii", "ansix341968"})) {
        // Decoded here: a code page would fold the high bytes onto ASCII letters without a trace.
        decode_ascii(body, sink);
        return;
    }
    const auto form = std::find_if(std::begin(UNIT_FORMS), std::end(UNIT_FORMS),
                                   [&name](const UnitForm& f) { return f.name == name; });
    if (form != std::end(UNIT_FORMS)) {
        decode_units(body, *form, sink);
        return;
    }
    if (!name.empty() && !is_one_of(name, {"utf8", "unicode11utf8", "unicode20utf8", "xunicode20utf8"}) &&
        decode_with_system(body, charset, sink)) {
        return;
    }
    repair_utf8(body, sink);
}

std::string decode_body_to_utf8(const std::string& body, const std::string& content_type) {
    std::string text;
    decode_body(body, content_type, [&text](std::string_view piece) { text.append(piece); });
    return text;
}

} // namespace updater::engine
