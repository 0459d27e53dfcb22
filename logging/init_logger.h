// Logger initialisation from the logging section of the configuration.
//
// InitLogger configures the process-wide logger once, at start-up, before any
// other thread runs: the layout of standard-output lines, the overall level,
// whether and up to which level entries go to standard output, and which
// size-rotated JSON log files take entries up to which level. Afterwards the
// logger's main output discards everything; entries reach readers only
// through the outputs attached here, which live until the process ends.
//
// Not thread-safe: call it once, on the main thread, before other threads of
// control start. Logging from any thread is safe afterwards.
#pragma once

#include "logging/logging_config.h"

namespace vorlap::logging {

// Configures the process-wide logger from `config`. Writes "text" into an
// empty `config.StdoutFormatter`; changes nothing else in it. Reports no
// failure: an unreadable level falls back with a warning entry (which reaches
// only the outputs already attached), a log file that cannot be written loses
// its entries until it can.
//
// Standard output: "text" gives the text layout with millisecond timestamps,
// "json" the JSON layout, any other name (letter case counts) the text layout
// with whole-second timestamps; never the coloured terminal layout. Its level
// is `StdoutLevel` (error when that cannot be read); it counts towards the
// overall level even when `DisableStdout` is set.
//
// Log files, in list order: JSON layout, level `LevelFilter` (info when
// absent or unreadable), size limit `SizeLimit` MiB (5 when absent or
// negative, 100 when 0), at most 3 backups, none older than a day. A log
// file with an empty `Filename` is skipped with a warning.
void InitLogger(Config& config);

}  // namespace vorlap::logging
