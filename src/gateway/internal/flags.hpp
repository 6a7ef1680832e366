#pragma once
// Command-line flags of the admin subcommands, parsed the way Go's flag
// package does: "-f", "--f", "-f=v" and "-f v"; parsing stops at the first
// non-flag or after "--". Errors and the usage go to the error stream.

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace gw::gateway {

// "flag: help requested"
const Error& ErrFlagHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // A string flag; the returned pointer stays valid for the set's life.
  const std::string* String(std::string name, std::string default_value, std::string usage);

  // Parses args; on failure prints the error (unless help was asked for) and the
  // usage on err, and returns the error.
  Status Parse(const std::vector<std::string>& args, std::FILE* err);

  // What is left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  std::string Usage() const;

 private:
  struct Flag {
    std::string default_value;
    std::string usage;
    std::string value;
  };
  Status Failf(std::FILE* err, std::string msg);

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> rest_;
};

}  // namespace gw::gateway
