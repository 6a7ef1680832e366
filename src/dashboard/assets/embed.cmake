# Writes OUTPUT, a C++ source holding the page's style sheet and script as
# string literals, so the executable needs no file at run time.
#   cmake -DSTYLE=page.css -DSCRIPT=page.js -DOUTPUT=page_assets.cpp -P embed.cmake
function(embed_literal path name out)
  file(READ "${path}" text)
  string(TOLOWER "${text}" lower)
  # Either would end the element the page inlines the file into.
  foreach(closing "</style" "</script" "<!--")
    string(FIND "${lower}" "${closing}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${path} holds \"${closing}\", which the page cannot inline")
    endif()
  endforeach()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "${path} is empty")
  endif()
  # One string literal of \x escapes, 16 bytes a line (an escape ends where
  # the next backslash begins).
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(REGEX REPLACE "(\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..)" "\\1\"\n    \""
                       bytes "${bytes}")
  set(${out} "constexpr char ${name}[] =\n    \"${bytes}\";\n" PARENT_SCOPE)
endfunction()

embed_literal("${STYLE}" kStyle style)
embed_literal("${SCRIPT}" kScript script)
set(content "// Generated from ${STYLE} and ${SCRIPT}; do not edit.
#include <string_view>

#include \"dashboard/internal/page_assets.hpp\"

namespace gw::dashboard {
namespace {
${style}${script}}  // namespace

std::string_view PageStyle() { return {kStyle, sizeof kStyle - 1}; }
std::string_view PageScript() { return {kScript, sizeof kScript - 1}; }

}  // namespace gw::dashboard
")
# Rewritten only when it changes, so an unchanged asset rebuilds nothing.
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
