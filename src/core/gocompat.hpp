#pragma once
// Text rules that the gateway's messages and hashes depend on, matching Go's
// standard library byte for byte (strings, unicode, utf8, strconv, base64).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace gw::gocompat {

inline constexpr char32_t kRuneError = 0xFFFD;

// UTF-8. Every invalid byte decodes as one U+FFFD of width 1 (Go's utf8.DecodeRune).
struct DecodedRune {
  char32_t rune;
  int width;  // bytes consumed; 0 only for empty input
};
DecodedRune DecodeRune(std::string_view s);
DecodedRune DecodeLastRune(std::string_view s);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);  // invalid code points encode as U+FFFD

// Character classes.
bool IsSpace(char32_t r);    // unicode.IsSpace: not U+200B, not U+FEFF
bool IsControl(char32_t r);  // C0, DEL, C1
bool IsFormat(char32_t r);   // general category Cf
bool IsPrint(char32_t r);    // strconv.IsPrint: L, M, N, P, S and U+0020

// strings.TrimSpace with the Unicode white-space set.
std::string_view TrimSpace(std::string_view s);

// Simple per-character case mapping (unicode.ToLower / ToUpper / SimpleFold).
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
char32_t SimpleFold(char32_t r);
// strings.ToLower / ToUpper: invalid UTF-8 bytes come out as U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// strings.EqualFold: equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// %q: strconv.Quote (\a \b \f \n \r \t \v, \xNN for invalid bytes, \uNNNN / \UNNNNNNNN
// in lower-case hex for non-printable runes).
std::string Quote(std::string_view s);
// %#U: "U+0009", or "U+0021 '!'" when printable.
std::string FormatRuneU(char32_t r);

// Base64.
// Standard alphabet, trailing "=" required, leftover bits must be zero, CR and LF skipped.
Result<std::string> DecodeBase64Strict(std::string_view s);
// The same into out, which has room for s.size() / 4 * 3 bytes and may be
// s.data() itself: no byte is written before every byte at or before its place
// has been read. Returns the decoded length; on error out holds garbage.
Result<size_t> DecodeBase64StrictInto(std::string_view s, char* out);
std::string EncodeBase64Std(std::string_view bytes);  // padded
void AppendBase64Std(std::string& out, std::string_view bytes);
std::string EncodeBase64RawStd(std::string_view bytes);  // unpadded
std::string EncodeBase64RawURL(std::string_view bytes);  // URL-safe, unpadded

// syscall.Errno's text: the C library's message with a lower-case first letter
// ("address already in use"), except where the message starts with an acronym.
std::string ErrnoText(int err);

// net.SplitHostPort: "host:port", "[host]:port" or ":port", with its error texts
// ("address X: missing port in address"). The port is not checked.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

// Lower-case hexadecimal of raw bytes, and its inverse (either case accepted).
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

}  // namespace gw::gocompat
