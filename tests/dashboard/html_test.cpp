// The page builder: literals of the code are markup, every other text is
// escaped, and unescaped text goes in only through Raw. The embedded style
// sheet and script can be inlined as they are.

#include "dashboard/internal/html.hpp"

#include <gtest/gtest.h>

#include "dashboard/internal/page_assets.hpp"

namespace gw::dashboard {
namespace {

TEST(DashboardHtml, EscapesEverythingButLiteralsAndRaw) {
  const std::string value = "<b a=\"1\">'&";
  const char* pointer = "<i>";  // a pointer is no literal
  Html h;
  h << "<p title=\"" << value << "\">" << std::string_view(value) << std::string_view(pointer);
  h.Raw("<script>x</script>");
  h << "</p>";
  EXPECT_EQ(std::move(h).Take(),
            "<p title=\"&lt;b a=&#34;1&#34;&gt;&#39;&amp;\">&lt;b a=&#34;1&#34;&gt;&#39;&amp;&lt;i&gt;"
            "<script>x</script></p>");
}

TEST(DashboardHtml, EmbeddedAssetsAreWhole) {
  for (std::string_view asset : {PageStyle(), PageScript()}) {
    ASSERT_FALSE(asset.empty());
    EXPECT_EQ(asset.back(), '\n');
    EXPECT_EQ(asset.find('\0'), std::string_view::npos);
  }
  EXPECT_NE(PageStyle().find(":root"), std::string_view::npos);
  EXPECT_NE(PageScript().find("\"use strict\""), std::string_view::npos);
}

}  // namespace
}  // namespace gw::dashboard
