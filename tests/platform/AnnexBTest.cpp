/*
 * Tests the Annex B splitter and the NAL type helpers. units() steps next_unit through a byte
 * stream and prints each unit as its start-code length and payload hex, so each case compares as a
 * list of strings. The cases cover both start-code lengths, skipped bytes and zeros, empty units,
 * type extraction and key pictures.
 */
#include "platform/AnnexB.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each unit found, as "<start code length>:<hex bytes>".
std::vector<std::string> units(const std::vector<uint8_t>& s) {
    std::vector<std::string> out;
    AnnexB::Unit u;
    // `at` is passed by pointer so each call resumes after the previous unit; the loop ends as
    // soon as next_unit returns false.
    for (int at = 0; AnnexB::next_unit(s.data(), int(s.size()), &at, &u);) {
        std::string text = std::to_string(u.code_len) + ":";
        char hex[3];
        for (int i = 0; i < u.n; ++i) {
            snprintf(hex, sizeof(hex), "%02x", u.p[i]);
            text += hex;
        }
        // whole() spans start code plus payload, e.g. code_len 4 and n 2 give 6.
        EXPECT_EQ(u.whole(), u.code_len + u.n);
        out.push_back(text);
    }
    return out;
}

struct SplitCase {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::string> expected;
};

TEST(AnnexB, SplitsAtBothStartCodeLengths) {
    const SplitCase cases[] = {
        {"empty", {}, {}},
        {"no start code", {0x65, 0x00, 0x00, 0x02}, {}},
        {"long codes", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}, {"4:6742", "4:68"}},
        {"short codes", {0, 0, 1, 0x67, 0, 0, 1, 0x65, 0x88}, {"3:67", "3:6588"}},
        {"leading bytes skipped", {0xAA, 0xBB, 0, 0, 1, 0x41}, {"3:41"}},
        {"trailing zeros go with the next code", {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 0, 1, 0x41}, {"3:419a", "4:41"}},
        {"zeros at the end dropped", {0, 0, 0, 1, 0x41, 0x9A, 0, 0}, {"4:419a"}},
        {"empty units skipped", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0x68, 0xCE}, {"3:68ce"}},
        {"code without a unit", {0x11, 0, 0, 1}, {}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(units(c.stream), c.expected) << c.name;
}

TEST(AnnexB, TypesAndKeyPictures) {
    EXPECT_EQ(AnnexB::h264_type(0x65), AnnexB::kH264Idr);
    // 0x65 and 0x25 differ only above the low five bits, and both must map to the IDR type.
    EXPECT_EQ(AnnexB::h264_type(0x25), AnnexB::kH264Idr);
    // H.265 reads the type from bits 1 to 6: 0x40 gives 32, 0x26 gives 19.
    EXPECT_EQ(AnnexB::h265_type(0x40), AnnexB::kH265Vps);
    EXPECT_EQ(AnnexB::h265_type(0x26), AnnexB::kH265IdrWRadl);
    EXPECT_TRUE(AnnexB::key_picture(false, AnnexB::kH264Idr));
    EXPECT_FALSE(AnnexB::key_picture(false, 1));
    // Type 21 is no key picture of H.264 (its low four bits are those of an IDR).
    EXPECT_FALSE(AnnexB::key_picture(false, 21));
    EXPECT_TRUE(AnnexB::key_picture(true, 16));
    EXPECT_TRUE(AnnexB::key_picture(true, 21));
    EXPECT_FALSE(AnnexB::key_picture(true, 22));
    EXPECT_TRUE(AnnexB::h265_idr(AnnexB::kH265IdrNLp));
    EXPECT_FALSE(AnnexB::h265_idr(21));
}

}  // namespace
