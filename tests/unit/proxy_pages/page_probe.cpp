/*
 * Scans an HTML page once, in the constructor, and answers test questions from the result. The
 * scan leaves a flat list of opening tags in page order, without nesting, each with its attributes
 * and the offset just past it. Lookups by id take the first tag that carries the id and then
 * search its attributes, while the form grouping is rebuilt by walking the list on each call.
 * Counting works on the raw page instead, so it also sees script text that the tag list leaves
 * out.
 */
#include "unit/proxy_pages/page_probe.h"

#include <algorithm>
#include <cctype>

namespace orvane {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes of 0x80 and up.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

::testing::AssertionResult pageHas(std::string_view page, std::string_view needle) {
  // Both outcomes carry a message, since EXPECT_FALSE prints the success text when an unwanted
  // needle turns up.
  if (page.find(needle) != std::string_view::npos) {
    return ::testing::AssertionSuccess() << "the page holds " << ::testing::PrintToString(std::string(needle));
  }
  return ::testing::AssertionFailure() << "the page lacks " << ::testing::PrintToString(std::string(needle));
}

const std::string* ProbedTag::find(std::string_view attribute) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute) {
      return &value;
    }
  }
  return nullptr;
}

PageProbe::PageProbe(std::string html) : html_(std::move(html)) {
  const std::string_view page = html_;
  std::size_t pos = 0;
  while ((pos = page.find('<', pos)) != std::string_view::npos) {
    // A tag counts only when a letter follows "<", so closing tags, comments openers and the
    // doctype are stepped over and never reach the list.
    if (pos + 1 >= page.size() || !std::isalpha(static_cast<unsigned char>(page[pos + 1]))) {
      ++pos;
      continue;
    }
    ProbedTag tag;
    std::size_t i = pos + 1;
    while (i < page.size() && !isSpace(page[i]) && page[i] != '>' && page[i] != '/') {
      tag.name += static_cast<char>(std::tolower(static_cast<unsigned char>(page[i++])));
    }
    while (i < page.size() && page[i] != '>') {
      if (isSpace(page[i]) || page[i] == '/') {
        ++i;
        continue;
      }
      std::string name;
      while (i < page.size() && !isSpace(page[i]) && page[i] != '>' && page[i] != '=' && page[i] != '/') {
        name += page[i++];
      }
      std::string value;
      if (i < page.size() && page[i] == '=') {
        ++i;
        if (i < page.size() && (page[i] == '"' || page[i] == '\'')) {
          const char quote = page[i++];
          const std::size_t close = page.find(quote, i);
          // With no closing quote, close is npos and the huge length is clipped by substr, so the
          // value runs to the end of the page and the scan stops there.
          value = page.substr(i, close - i);
          i = close == std::string_view::npos ? page.size() : close + 1;
        } else {
          while (i < page.size() && !isSpace(page[i]) && page[i] != '>') {
            value += page[i++];
          }
        }
      }
      tag.attributes.emplace_back(lower(name), value);
    }
    // An unfinished tag leaves i at page.size(), and i + 1 would then lie past the end. The clamp
    // keeps text() from calling substr with an offset that throws.
    tag.end = std::min(i + 1, page.size());
    pos = tag.end;
    // Script and style hold raw text up to their own closing tag.
    if (tag.name == "script" || tag.name == "style") {
      const std::size_t close = page.find("</" + tag.name, pos);
      pos = close == std::string_view::npos ? page.size() : close;
    }
    tags_.push_back(std::move(tag));
  }
}

std::vector<ProbedForm> PageProbe::forms() const {
  std::vector<ProbedForm> forms;
  bool inForm = false;
  for (const auto& tag : tags_) {
    if (tag.name == "form") {
      ProbedForm form;
      const auto get = [&](std::string_view name) { return tag.find(name) ? *tag.find(name) : std::string(); };
      form.id = get("id");
      form.action = get("action");
      form.method = get("method");
      forms.push_back(std::move(form));
      inForm = true;
      continue;
    }
    // Closing form tags are not in the list, so a hidden input goes to the latest form opened
    // before it, until a script tag ends the grouping.
    if (inForm && tag.name == "input" && tag.find("type") && *tag.find("type") == "hidden" && tag.find("name")) {
      forms.back().hidden.try_emplace(*tag.find("name"), tag.find("value") ? *tag.find("value") : "");
    }
    if (tag.name == "main" || tag.name == "div" || tag.name == "script") {
      // The three forms sit side by side; nothing after them is part of one.
      inForm = inForm && tag.name != "script";
    }
  }
  return forms;
}

const ProbedTag* PageProbe::byId(std::string_view id) const {
  for (const auto& tag : tags_) {
    if (const auto* value = tag.find("id"); value && *value == id) {
      return &tag;
    }
  }
  return nullptr;
}

std::string PageProbe::attribute(std::string_view id, std::string_view attribute) const {
  const ProbedTag* tag = byId(id);
  const std::string* value = tag ? tag->find(attribute) : nullptr;
  return value ? *value : "<missing>";
}

bool PageProbe::hasAttribute(std::string_view id, std::string_view attribute) const {
  const ProbedTag* tag = byId(id);
  return tag && tag->find(attribute);
}

std::string PageProbe::text(std::string_view id) const {
  const ProbedTag* tag = byId(id);
  if (!tag) {
    return "<missing>";
  }
  // The text stops at the first "<", so for "<p>a<b>c" it is "a". If no "<" follows, the oversized
  // length is clipped to the rest of the page.
  return html_.substr(tag->end, html_.find('<', tag->end) - tag->end);
}

std::size_t PageProbe::count(std::string_view needle) const {
  std::size_t n = 0;
  // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (std::size_t pos = html_.find(needle); pos != std::string::npos; pos = html_.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

std::string PageProbe::firstUnknownAttribute() const {
  static const std::vector<std::string_view> known = {
      "lang",
      "charset",
      "name",
      "content",
      "class",
      "id",
      "method",
      "action",
      "type",
      "value",
      "for",
      "autocomplete",
      "spellcheck",
      "href",
      "hidden",
      "aria-hidden",
      "role",
      "aria-modal",
      "aria-labelledby",
      "aria-label",
      "data-remove-community",
      "data-open-community",
      "!doctype",
  };
  for (const auto& tag : tags_) {
    for (const auto& [name, value] : tag.attributes) {
      if (std::ranges::find(known, name) == known.end()) {
        // The result always contains a space, so an empty string can stand for "all known", which
        // everyAttributeKnown relies on.
        return tag.name + " " + name;
      }
    }
  }
  return {};
}

}  // namespace orvane
