// The plug-in descriptor: scope, parameter slots and their defaults, and
// the four texts the host shows, appended to what the buffer holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "elm_d.h"

namespace {

// The help text, line by line: its indentation, then the rest.
std::string help_text() {
  const std::string bullet = "\t\xC2\xB7 ";
  const std::string in21(21, ' '), in22(22, ' ');
  const std::string lines[] = {
      "Extreme learning machines are feedforward",
      " neural network for classification or regression",
      " with a single layer of hidden nodes.",
      "",
      "Parameters:",
      bullet + "Hidden layer neurons: The number of neurons to use in",
      in21 + "the hidden layer. The default value",
      in21 + "is 500.",
      bullet + "Training samples per class: The number of training samples per",
      in21 + "class. The values must be",
      in22 + "separated by a semicolon. If it is",
      in22 + "specified a zero value or a negative",
      in22 + "value, then it will be used the half",
      in22 + "of the available data for this class.",
      in22 + "For all classes whose value is not",
      in22 + "specified it will use half of the",
      in22 + "available.",
  };
  std::string text;
  for (const auto &line : lines) text += line + "\n";
  return text;
}

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string &s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    std::size_t len;
    unsigned cp;
    if (c < 0x80) {
      len = 1, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char t = s[i + k];
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Calls a text function on a buffer holding `before`, the rest of it
// filled with a marker; returns the text and checks that nothing past
// the new terminator was touched.
std::string append_to(gboolean (*fn)(gchar *), const std::string &before) {
  std::vector<char> buf(2048, '\x7F');
  std::memcpy(buf.data(), before.c_str(), before.size() + 1);
  EXPECT_EQ(fn(buf.data()), 1);
  const std::string text(buf.data());
  for (std::size_t i = text.size() + 1; i < buf.size(); ++i)
    if (buf[i] != '\x7F') {
      ADD_FAILURE() << "byte " << i << " written past the terminator";
      break;
    }
  return text;
}

TEST(Descriptor, HelpTextIsExact) {
  const std::string expected = help_text();
  ASSERT_EQ(expected.size(), 781u);
  const std::string text = append_to(plugin_description, "");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_TRUE(valid_utf8(text));
}

TEST(Descriptor, AuthorCreditIs22BytesOfUtf8) {
  const std::string author = append_to(plugin_author, "");
  EXPECT_EQ(author.size(), 22u);
  EXPECT_TRUE(valid_utf8(author));
  EXPECT_EQ(author.find('\n'), std::string::npos);
}

struct TextCase {
  const char *name;
  gboolean (*fn)(gchar *);
  std::string value;  // empty: the text of the bare call (the author credit)
};

class TextFunctions : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFunctions, AppendAfterTheTextAlreadyThere) {
  const TextCase &tc = GetParam();
  const std::string value = tc.value.empty() ? append_to(tc.fn, "") : tc.value;
  EXPECT_EQ(append_to(tc.fn, ""), value);
  EXPECT_EQ(append_to(tc.fn, "abc"), "abc" + value);
  // Twice on one buffer: the value twice.
  std::vector<char> buf(2048, '\0');
  tc.fn(buf.data());
  tc.fn(buf.data());
  EXPECT_EQ(std::string(buf.data()), value + value);
}

const TextCase kTextCases[] = {
    {"Name", plugin_name, "ELM"},
    {"Version", plugin_version, "1.0"},
    {"Author", plugin_author, ""},
    {"Description", plugin_description, help_text()},
};
INSTANTIATE_TEST_SUITE_P(All, TextFunctions, ::testing::ValuesIn(kTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Descriptor, ScopeAndSlots) {
  EXPECT_EQ(ambito(), 3u);
  EXPECT_EQ(num_param(), 2u);
  EXPECT_EQ(tamano_total_param(), 260u);
  const std::pair<guint8, guint32> widths[] = {{0, 4}, {1, 256}, {2, 0}, {3, 0}, {255, 0}};
  for (const auto &[slot, width] : widths) EXPECT_EQ(parametros(slot), width) << "slot " << +slot;
}

TEST(Descriptor, SlotDefaultsWriteExactlyTheSlotWidth) {
  std::vector<guchar> block(300, 0xFF);
  EXPECT_EQ(parametro_data(0, block.data()), 0);
  EXPECT_EQ(std::memcmp(block.data(), "500\0", 4), 0);
  EXPECT_EQ(block[4], 0xFF);

  EXPECT_EQ(parametro_data(1, block.data() + 4), 0);
  for (std::size_t i = 4; i < 260; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
  for (std::size_t i = 260; i < block.size(); ++i) ASSERT_EQ(block[i], 0xFF) << "byte " << i;

  // A slot that does not exist: answer 1, write nothing.
  for (guint8 slot : {2, 3, 255}) {
    std::vector<guchar> untouched(300, 0xAB);
    EXPECT_EQ(parametro_data(slot, untouched.data()), 1) << "slot " << +slot;
    EXPECT_EQ(untouched, std::vector<guchar>(300, 0xAB)) << "slot " << +slot;
  }
}

}  // namespace
