// The waiting exchanges' turns: round robin between guards, arrival order
// within one, the unguarded as one guard, an expired guard still itself.

#include <gtest/gtest.h>

#include <QStringList>

#include <cctype>
#include <map>
#include <memory>

#include "anki/fair_queue.h"

namespace velloro {
namespace {

struct TurnCase {
    const char *name;
    // "a1" pushes item a1 for guard a ('u': no guard); "." takes the next
    // item; "*" takes all of the next guard's; "!a" lets guard a expire.
    const char *script;
    const char *taken;  // what was taken, in order; "*" as "[...]"
};

void PrintTo(const TurnCase &c, std::ostream *os)
{
    *os << c.name;
}

class Turns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(Turns, AreTakenInOrder)
{
    FairQueue<QString> queue;
    std::map<QChar, std::shared_ptr<int>> owners;
    std::map<QChar, std::weak_ptr<const void>> guards;
    const auto guardOf = [&](QChar name) -> std::weak_ptr<const void> {
        if (name == u'u')
            return {};
        if (!guards.contains(name)) {
            owners[name] = std::make_shared<int>(0);
            guards[name] = owners[name];
        }
        return guards[name];
    };

    QStringList taken;
    for (const QString &step : QString::fromLatin1(GetParam().script).split(u' ')) {
        if (step == u".") {
            ASSERT_FALSE(queue.empty()) << "nothing to take";
            taken.append(queue.take());
        } else if (step == u"*") {
            ASSERT_FALSE(queue.empty()) << "nothing to take";
            const auto all = queue.takeAllOfNext();
            taken.append(u'[' + QStringList(all.begin(), all.end()).join(u' ') + u']');
        } else if (step.startsWith(u'!')) {
            owners.erase(step[1]);
        } else {
            queue.push(guardOf(step[0]), step);
        }
    }
    EXPECT_EQ(taken.join(u' ').toStdString(), GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Turns,
    ::testing::Values(
        TurnCase{"one_guard_in_arrival_order", "a1 a2 a3 . . .", "a1 a2 a3"},
        TurnCase{"two_guards_alternate", "a1 a2 a3 b1 b2 . . . . .", "a1 b1 a2 b2 a3"},
        TurnCase{"three_guards_round_robin", "a1 a2 a3 b1 b2 c1 . . . . . .",
                 "a1 b1 c1 a2 b2 a3"},
        // The phone's next request behind a stranger's flood: one more of
        // the flood, then the phone's.
        TurnCase{"a newcomer waits one turn of each guard ahead",
                 "a1 a2 a3 a4 a5 a6 . b1 . . .", "a1 a2 b1 a3"},
        TurnCase{"a guard whose line emptied joins at the back", "a1 b1 b2 . a2 . . .",
                 "a1 b1 a2 b2"},
        TurnCase{"items without a guard share one turn", "u1 u2 u3 a1 a2 . . . . .",
                 "u1 a1 u2 a2 u3"},
        TurnCase{"all of the next guard's at once", "a1 b1 a2 a3 * .", "[a1 a2 a3] b1"},
        // Items pushed after its guard expired still join its own line.
        TurnCase{"an expired guard is still itself", "a1 b1 !a a2 * .", "[a1 a2] b1"},
        TurnCase{"a guard back after its line emptied", "a1 . a2 . u1 a3 . .", "a1 a2 u1 a3"}),
    [](const auto &info) {
        std::string name = info.param.name;
        for (char &c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
}  // namespace velloro
