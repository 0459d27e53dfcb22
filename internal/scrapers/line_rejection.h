// Why the service rejects a metric line, in words for the developer of the
// application that wrote it: the one home of these texts, shared by the
// spool checker (vorlap_check_spool's "why" line) and the scan, which keeps
// the reason for each file's last rejected line for the status page.
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "vandrel/scraper/line_parts.h"

namespace vorlap::internal::scrapers {

// The reason the parser's `err` gives for a line, `trimmed` (blanks at both
// ends removed); `parts` is the line's match of the line form, null when it
// does not have the form.
std::string ExplainRejectedLine(const Error& err, std::string_view trimmed, const vandrel::scraper::lineParts* parts);

// The same for a line as read from the file.
std::string ExplainRejectedLine(std::string_view line, const Error& err);

}  // namespace vorlap::internal::scrapers
