#include <gtest/gtest.h>

#include <QCoreApplication>

// The network client needs an application object; its worker thread runs
// its own event loop, so the tests themselves just block on futures.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
