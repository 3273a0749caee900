// Go-style text formatting for the frame's user-facing texts: printf templates ("%s", "%v",
// "%q", "%d") over arguments already turned into text, and Go's double-quoted string form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace opstools {

// Formats `format` as Go's fmt.Sprintf would with string arguments: %s, %v and %d insert the
// next argument, %q its quoted form, %% a percent sign. A verb without an argument prints
// "%!v(MISSING)" (with that verb); arguments left over are appended as "%!(EXTRA string=...)".
[[nodiscard]] std::string Sprintf(std::string_view format, const std::vector<std::string>& args);

// Go's strconv.Quote: double quotes around `text`, a backslash before '"' and '\', \a \b \f \n
// \r \t \v for those controls, \xNN for other control bytes and invalid UTF-8, \uNNNN for
// non-printing characters above ASCII; printable characters, non-ASCII included, as they are.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace opstools
