#include <QCoreApplication>

#include <gtest/gtest.h>

// QtDBus needs an application object; the tests drive its event loop.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
