#pragma once

class QCheckBox;
class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QWidget;
class MyLabel;

// The login window's widgets, built the way a form editor would: every widget a child
// of the window (or of its page or panel), with its object name, geometry, sizes,
// focus policy, cursor and text, created in the stacking order bottom to top. The
// window owns every widget through Qt's parent chain; this struct only points to them.
struct PelmoraForm {
    QPushButton *pushButton_start;
    QLabel *label_caps;
    MyLabel *label_lang;
    QPushButton *pushButton_close;
    QPushButton *pushButton_tamsel;
    QPushButton *pushButton_vorlix;
    QPushButton *pushButton_error_close;
    QLabel *label_error_head;
    QLabel *label_loader;
    QStackedWidget *stackedWidget;
    QWidget *page;
    QLabel *label_login;
    QLineEdit *lineEdit_login;
    MyLabel *label_3;
    QLabel *label_1;
    MyLabel *label_2;
    QLineEdit *lineEdit_pass;
    QLabel *label_pass;
    QCheckBox *checkBox;
    QLabel *label;
    QLabel *label_email;
    QWidget *page_2;
    QLineEdit *lineEdit_binding_pass;
    QLabel *label_pass_2;
    QLineEdit *lineEdit_binding_compname;
    QLabel *label_login_2;
    QPushButton *pushButton_cancel;
    QPushButton *pushButton_bind;
    QWidget *widget_capcha;
    QGridLayout *gridLayout;
    QLabel *label_capcha;
    QLineEdit *lineEdit_capcha;
    QLabel *label_capcha_descr;
    QLabel *label_binding;
    QLabel *label_error;
    QLabel *label_version;

    // Builds the widgets into `window`, applies the texts, selects the login page and
    // connects the window's on_<object name>_clicked slots by name.
    void setupUi(QDialog *window);
    // The texts shown at construction.
    void retranslateUi(QDialog *window);
};
