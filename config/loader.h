// The layered configuration loader.
//
// Fills a record of any bindable shape (config/decode.h) from layers, each
// overriding the one before it key by key:
//  1. the record's current contents: a member no later layer sets keeps its
//     value;
//  2. the YAML files, in order;
//  3. the environment variables whose names begin with the prefix: for the
//     prefix "vorlap", VORLAP__SERVICE__PORT sets "service.port" (the rest of
//     the name lower-cased, "__" becomes ".");
//  4. the caller's mapping from further environment variable names to key
//     paths, when given at all (an empty mapping counts as given).
// Maps are merged key by key; any other value, a list included, is replaced
// whole. The loader does not check the values it loads.
//
// Nothing of a load outlives the call except what it writes into the record;
// a failed load may leave the record partly written. Not thread-safe: it
// reads the process environment and writes the record on the caller's thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.h"
#include "config/value.h"
#include "platform/base/error.h"
#include "platform/base/path.h"
#include "platform/base/result.h"

namespace vorlap::config {

// The largest configuration file read; a real one is a few KiB. YAML costs
// many times its size while parsed (1 MiB: about 80 MB for a moment).
inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// Environment variable name (exact, with letter case) -> key path.
using EnvMapping = std::map<std::string, std::string>;

// A read-only file system through which configuration files are opened.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of the file at `path`, or an error naming the path.
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
};

// The merged key tree of layers 2-4 (layer 1 is the record itself):
//  - each file is read through `fs`, or from the process's file system after
//    normalising its path lexically, and parsed as YAML; failures are
//    collected and the next file is tried; from the process's file system
//    only a regular file of at most kMaxConfigFileBytes is read (a device, a
//    FIFO or a larger file is a failure);
//  - when no file loaded and there was a failure, the failures are returned
//    as one error, one per line in path order; when at least one file loaded
//    the others' failures are dropped; an empty path list is no error;
//  - environment variables with an empty key path are skipped.
Result<Value> BuildTree(std::string_view prefix, const FileSystem* fs, const std::vector<std::string>& paths,
                        const std::optional<EnvMapping>& mapping);

// Fills `config` from the layers above. `fs` may be null (process file
// system). Errors: reading or parsing (see BuildTree), or decoding (every
// failing key, joined). When `unknown_keys` is given, the key paths of the
// merged layers that name no member (typing errors, as a rule) are appended
// to it; they are no error.
template <Record R>
Error LoadIntoMultiple(R& config, std::string_view prefix, const FileSystem* fs, const std::vector<std::string>& paths,
                       const std::optional<EnvMapping>& mapping, std::vector<std::string>* unknown_keys = nullptr) {
  Result<Value> tree = BuildTree(prefix, fs, paths, mapping);
  if (!tree) return tree.error();
  return DecodeInto(*tree, config, unknown_keys);
}

// LoadIntoMultiple with the process's file system and one file.
template <Record R>
Error LoadInto(R& config, std::string_view prefix, const std::string& path, const std::optional<EnvMapping>& mapping,
               std::vector<std::string>* unknown_keys = nullptr) {
  return LoadIntoMultiple(config, prefix, nullptr, {path}, mapping, unknown_keys);
}

// The configuration file path from the process's command line: registers the
// option "config" (default "/etc/kivo/<service>.yml") on the process-wide
// option set and parses the arguments after the program name. A bad command
// line ends the process (status 2; 0 for -h/-help). Call once per process: a
// second registration aborts.
std::string getConfigFilePathFromFlag(std::string_view serviceName);

// Loads the file named by the option "config" (see getConfigFilePathFromFlag),
// with the service name as prefix.
template <Record R>
Error LoadIntoForService(R& config, std::string_view serviceName, const std::optional<EnvMapping>& mapping) {
  return LoadInto(config, serviceName, getConfigFilePathFromFlag(serviceName), mapping);
}

// "/etc/kivo/<service>.yml".
std::string DefaultConfigFilePath(std::string_view serviceName);

// Lexical normalisation of a path: repeated and trailing slashes removed,
// "." elements dropped, "x/.." pairs collapsed, ".." at the root dropped;
// the empty path is ".".
using ::vorlap::CleanPath;

}  // namespace vorlap::config
