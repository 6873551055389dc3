#include <QCoreApplication>

#include <gtest/gtest.h>

// The Bridge and the fake deliver through the event loop, so every test
// runs on the thread of one application object.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
