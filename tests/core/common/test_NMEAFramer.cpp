#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/HK_NMEAFramer.hpp"

namespace {

struct Framed {
    std::vector<std::string> terms; // "n:text" of every TERM event
    int sentences = 0;              // SENTENCE events
    int starts = 0;
};

Framed frame(const std::string &text, int drop_after_term = -1)
{
    HK_NMEAFramer framer;
    Framed out;
    for (char c : text) {
        switch (framer.decode(c)) {
        case HK_NMEAFramer::Event::START:
            out.starts++;
            break;
        case HK_NMEAFramer::Event::TERM:
            out.terms.push_back(std::to_string(framer.term_number()) + ":" + framer.term());
            EXPECT_EQ(framer.term_length(), std::string(framer.term()).size());
            if (int(framer.term_number()) == drop_after_term) {
                framer.drop_sentence();
            }
            break;
        case HK_NMEAFramer::Event::SENTENCE:
            out.sentences++;
            break;
        case HK_NMEAFramer::Event::NONE:
            break;
        }
    }
    return out;
}

// Checksums below are the published one of the textbook GGA example (47) and
// XORs of the characters between '$' and '*' worked out by hand.
TEST(NMEAFramer, SentencesAndChecksums)
{
    struct Case {
        const char *text;
        size_t terms;
        int sentences;
    };
    const Case cases[] = {
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", 15, 1},
        {"$SDDBT,12.3,f,3.75,M,2.05,F*30\r\n", 7, 1},
        {"$SDDBT,12.3,f,3.75,M,2.05,F*31\r\n", 7, 0}, // one bit off
        {"$IIMWV,045.0,R,10.5,N,A*08\r\n", 6, 1},
        {"$IIMWV,045.0,R,10.5,N,A*8\r\n", 6, 0},   // one digit
        {"$IIMWV,045.0,R,10.5,N,A*080\r\n", 6, 0}, // three digits
        {"$IIMWV,045.0,R,10.5,N,A*G8\r\n", 6, 0},  // not hex
        {"$IIMWV,045.0,R,10.5,N,A\r\n", 7, 0},     // no checksum: CR and LF each end a term
        {"IIMWV,045.0,R,10.5,N,A*08\r\n", 0, 0},   // no '$': nothing
        {"$SDDBT,12.3,$IIMWV,045.0,R,10.5,N,A*08\r\n", 8, 1}, // restarted
        {"$SDDBT,12.3,f,3.75,M,2.05,F*30\r\n$IIMWV,045.0,R,10.5,N,A*08\r\n", 13, 2},
    };
    for (const Case &c : cases) {
        const Framed f = frame(c.text);
        EXPECT_EQ(f.terms.size(), c.terms) << c.text;
        EXPECT_EQ(f.sentences, c.sentences) << c.text;
    }
}

TEST(NMEAFramer, TermsInOrderLongTermsCutDropStops)
{
    const Framed f = frame("$IIMWV,045.0,R,10.5,N,A*08\r\n");
    const std::vector<std::string> expected = {"0:IIMWV", "1:045.0", "2:R", "3:10.5", "4:N", "5:A"};
    EXPECT_EQ(f.terms, expected);

    // A 21-character term keeps its first 14 characters; the checksum still
    // covers the whole of it.
    const Framed cut = frame("$SDDBT,1,f,012345678901234567890,M,,F*29\r\n");
    ASSERT_EQ(cut.terms.size(), 7U);
    EXPECT_EQ(cut.terms[3], "3:01234567890123");
    EXPECT_EQ(cut.terms[5], "5:");
    EXPECT_EQ(cut.sentences, 1);

    // Dropped after its address: no more terms, no sentence, until the next '$'.
    const Framed dropped = frame("$IIMWV,045.0,R,10.5,N,A*08\r\n", 0);
    EXPECT_EQ(dropped.terms, std::vector<std::string>{"0:IIMWV"});
    EXPECT_EQ(dropped.sentences, 0);
    EXPECT_EQ(dropped.starts, 1);
}

} // namespace
