#include <QCoreApplication>
#ifdef VELLORO_TEST_WIDGETS
#include <QApplication>
#endif

#include <gtest/gtest.h>

// Every test runs on the thread of one application object and drives its
// event loop itself (QtDBus, the network client and the fake deliver
// through it). Tests of menus and icons get a widget application on the
// offscreen platform, which needs no display.
int main(int argc, char **argv)
{
#ifdef VELLORO_TEST_WIDGETS
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
