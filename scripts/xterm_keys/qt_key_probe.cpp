// Prints what Qt reports for each key pressed in its window, one line per
// key: the Qt::Key name, the modifiers, the event text as hex and the native
// modifiers (the X11 key state, NumLock being Mod2) in hex. Modifier
// keys pressed on their own are left out. record_xterm_keys.sh types the same
// keys here as into xterm, so the table holds what Qt gives beside what xterm
// sends.
#include <QApplication>
#include <QKeyEvent>
#include <QMetaEnum>
#include <QWidget>
#include <cstdio>

namespace {

QByteArray modifier_names(Qt::KeyboardModifiers modifiers) {
    if (modifiers == Qt::NoModifier) return "None";
    QByteArray names = QMetaEnum::fromType<Qt::KeyboardModifiers>().valueToKeys(int(modifiers));
    return names.replace("Modifier", "");
}

class Probe : public QWidget {
public:
    Probe() {
        setWindowTitle("qt_key_probe");
        resize(200, 100);
    }

protected:
    bool event(QEvent* event) override {
        // Tab and Backtab would otherwise move the focus before keyPressEvent.
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            switch (key->key()) {
                case Qt::Key_Shift:
                case Qt::Key_Control:
                case Qt::Key_Alt:
                case Qt::Key_Meta:
                case Qt::Key_AltGr:
                case Qt::Key_NumLock:
                case Qt::Key_Super_L:
                case Qt::Key_Super_R:
                    return true;
                default:
                    break;
            }
            const char* name = QMetaEnum::fromType<Qt::Key>().valueToKey(key->key());
            std::printf("%s\t%s\t%s\t%x\n",
                        name ? name : ("0x" + QByteArray::number(key->key(), 16)).constData(),
                        modifier_names(key->modifiers()).constData(),
                        key->text().toUtf8().toHex().constData(), key->nativeModifiers());
            std::fflush(stdout);
            return true;
        }
        return QWidget::event(event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Probe probe;
    probe.show();
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
