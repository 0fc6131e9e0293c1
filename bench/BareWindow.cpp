// The baselines for start-up and for an idle window: a bare Qt Widgets window with a
// title, and with --clock a label showing the time of day, updated once a second as the
// status bar's clock is.
#include <QApplication>
#include <QLabel>
#include <QTime>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("BareWindow"));
    window.resize(400, 273);
    QLabel clock(&window);
    QTimer tick;
    if (QApplication::arguments().contains(QStringLiteral("--clock"))) {
        clock.setGeometry(320, 253, 80, 20);
        QObject::connect(&tick, &QTimer::timeout, &clock, [&clock] {
            clock.setText(QTime::currentTime().toString(QStringLiteral("h:mm:ss")));
        });
        tick.start(1000);
    }
    window.show();
    return app.exec();
}
