/*
 * A small command-line parser for string flags, with Go's flag syntax. Flags are registered first
 * through String, which returns a pointer to the stored value; Parse then writes into that same
 * storage and keeps the arguments after the flags in rest_. Errors are returned and, when a stream
 * is given, also printed with the usage text.
 */
#include "gateway/internal/flags.hpp"

#include <fmt/format.h>

#include "core/gocompat.hpp"

namespace gw::gateway {

const Error& ErrFlagHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

const std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  Flag& f = flags_[std::move(name)];
  f.default_value = default_value;
  f.value = std::move(default_value);
  f.usage = std::move(usage);
  // Points into this FlagSet, so it must not outlive it. Before Parse it reads the default.
  return &f.value;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name + " string";
    line += "\n    \t";
    std::string usage = f.usage;
    // Each newline becomes six characters, and stepping over all six keeps the search from finding
    // the inserted newline again and looping forever.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6)
      usage.replace(pos, 1, "\n    \t");
    line += usage;
    if (!f.default_value.empty()) line += " (default " + gocompat::Quote(f.default_value) + ")";
    out += line + "\n";
  }
  return out;
}

Status FlagSet::Failf(std::FILE* err, std::string msg) {
  if (err != nullptr) {
    // The text is built before msg is moved into the error below.
    std::string text = msg + "\n" + Usage();
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
  }
  return Fail(Error::New(std::move(msg)));
}

Status FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument, a lone "-" or a word without a dash ends the flags and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // A bare "--" also ends the flags but is itself consumed.
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failf(err, "bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" sets a to "b=c", and "-a=" sets it to an empty value
    // without taking the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name was registered, so a command may define its own.
      if (name == "help" || name == "h") {
        if (err != nullptr) {
          std::string usage = Usage();
          std::fwrite(usage.data(), 1, usage.size(), err);
          std::fflush(err);
        }
        return Fail(ErrFlagHelp());
      }
      return Failf(err, "flag provided but not defined: -" + name);
    }
    if (!has_value && i < args.size()) {
      // The next argument is taken whatever it looks like: "-a -b" sets a to "-b".
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Failf(err, "flag needs an argument: -" + name);
    // A repeated flag keeps its last value. Values written before a later argument fails stay
    // written.
    it->second.value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace gw::gateway
