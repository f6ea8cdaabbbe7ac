#pragma once
// What the login dialogs of the console and the port client share: the login
// button and its busy state, the red session time-out line, Enter anywhere
// pressing the button, closing while a login runs (abandons it where the
// program can end its request, else refused), the checks of the
// required fields, and the banner above the fields. Each program's dialog
// builds its own fields and does its own login in Login().

#include <QDialog>
#include <QString>
#include <initializer_list>

class QLabel;
class QLayout;
class QPushButton;

class TLoginDialogBase : public QDialog {
    Q_OBJECT
public:
    // Shows the red "Session timeout" line (re-login after a time-out).
    void ShowSessionTimeout(bool on);

public slots:
    // Disables the button while Login() runs ("登录中..."), puts it back
    // afterwards, and ends the dialog with 1 when Login() succeeded.
    void btnOKClick();
    // Closing the dialog cancels it (2). While a login runs, the login is
    // abandoned through AbandonLogin and the dialog ends with 2 as soon as
    // Login() has returned; a program that cannot abandon it refuses.
    void reject() override;
    // Set from a close during the login until the dialog has ended.
    bool loginAbandoned() const { return abandoned_; }

protected:
    explicit TLoginDialogBase(QWidget* parent = nullptr);

    // The program's login; true when a session is open.
    virtual bool Login() = 0;
    // Ends the request the running login waits for, so that Login() returns
    // soon and quietly; false when the program cannot.
    virtual bool AbandonLogin() { return false; }

    // The controls are made where the subclass wants them in the focus order.
    QPushButton* makeLoginButton();
    QLabel* makeSessionTimeoutLine();
    // The banner picture: a gradient with a title and a smaller subtitle.
    QLabel* makeBanner(int width, int height, const QColor& from, const QColor& to, const QString& title,
                       const QString& subtitle, int subtitleTop);
    // The banner across the top, the fields below it; the dialog is 400 wide.
    void placeBelowBanner(QLabel* banner, QLayout* fields);

    struct RequiredField {
        const QString& text;   // trimmed
        QWidget* edit;
        const char* message;
    };
    // The first empty field shows its message ("提示") and takes the focus.
    bool CheckRequired(std::initializer_list<RequiredField> fields);

    void keyPressEvent(QKeyEvent* e) override;

    QPushButton* btnOK = nullptr;
    QLabel* lblErrorInfo = nullptr;

private:
    bool abandoned_ = false;
};
