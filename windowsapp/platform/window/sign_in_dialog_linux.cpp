#include "platform/window/sign_in_dialog.h"

#include <gtk/gtk.h>

#include "platform/gtk/ui_thread_linux.h"

namespace morvia::platform {
namespace {

// A GTK dialog with the two fields; Enter in either answers. Runs on the UI
// thread. The password's text is wiped from the entry before the dialog
// goes.
std::optional<SignInAnswer> runDialog(const SignInDialogText& text) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(text.title.c_str(), nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Sign in", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    GtkWidget* message = gtk_label_new(text.message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 50);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    GtkWidget* userLabel = gtk_label_new_with_mnemonic("_User name");
    GtkWidget* passwordLabel = gtk_label_new_with_mnemonic("_Password");
    gtk_label_set_xalign(GTK_LABEL(userLabel), 1);
    gtk_label_set_xalign(GTK_LABEL(passwordLabel), 1);
    GtkWidget* user = gtk_entry_new();
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(user), text.user.c_str());
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(user), TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(password), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(userLabel), user);
    gtk_label_set_mnemonic_widget(GTK_LABEL(passwordLabel), password);
    gtk_widget_set_hexpand(user, TRUE);
    gtk_grid_attach(GTK_GRID(grid), userLabel, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), user, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), passwordLabel, 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), password, 1, 1, 1, 1);
    gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(text.user.empty() ? user : password);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::optional<SignInAnswer> answer;
    if (response == GTK_RESPONSE_OK) {
        answer = SignInAnswer{gtk_entry_get_text(GTK_ENTRY(user)), gtk_entry_get_text(GTK_ENTRY(password))};
    }
    gtk_entry_set_text(GTK_ENTRY(password), "");
    gtk_widget_destroy(dialog);
    return answer;
}

} // namespace

std::optional<SignInAnswer> askForSignIn(const SignInDialogText& text) {
    if (gtkui::ensureInitialised()) return runDialog(text);
    std::optional<SignInAnswer> answer;
    if (!gtkui::invokeAndWait([&] { answer = runDialog(text); })) return std::nullopt;
    return answer;
}

} // namespace morvia::platform
