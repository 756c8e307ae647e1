#pragma once

// The qor tool's entry: command words, screens and menus over the library in
// pkg/qorcli. Commands print their screens on standard output and return the
// process's exit status.

#include <string>
#include <vector>

#include "pkg/qorcli/install.h"

namespace qor::cmd {

using Words = std::vector<std::string>;

// Dispatch and help.
int runCommand(const std::string& word, const Words& rest);
int runRoleCommand(const std::string& role, const Words& rest);
int handleLegacyShortcut(const std::string& word);
void showHelp();
void showRoleHelp(const std::string& role);
void showVersion();
cli::Env env();
std::string serviceForRole(const std::string& role);
std::string roleLabel(const std::string& role);

// Services, status and logs.
void cmdStatusAll();
void cmdServiceStatus(const std::string& unit, const std::string& label);
void printServiceStatus(const std::string& unit, const std::string& label);
void cmdStartAll();
void cmdStopAll();
void cmdRestartAll();
void cmdServiceStart(const std::string& unit);
void cmdServiceStop(const std::string& unit);
void cmdServiceRestart(const std::string& unit);
void cmdReload();
void cmdLogAll(int lines);
void cmdServiceLog(const std::string& unit, int lines);
void cmdLogFollow(const std::string& unit);

// Information, configuration and password.
void cmdInfoAll();
void cmdServerInfo();
void cmdClientInfo();
void cmdConfig();
void cmdRoleConfig(const std::string& role);
void cmdPassword();

// Menus.
int showMenu();
void printInstallSummary(const cli::Env& e);
int showServerMenu();
int showClientMenu();
int showDualMenu(const cli::Env& e);
int showRoleMenu(const std::string& role);
Words menuChoiceToArgs(const std::string& role, const std::string& answer);
int handleServerMenuChoice(const std::string& answer);
int handleClientMenuChoice(const std::string& answer);
int handleDualMenuChoice(const std::string& answer, const cli::Env& e);

// Update, reinstall and uninstall.
int cmdUpdate(const Words& words);
int cmdReinstall(const Words& words);
int cmdUninstall(const Words& words);

}  // namespace qor::cmd
