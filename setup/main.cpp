// qvsetup: installs the package it is started from, checks the installed
// state of its product, or uninstalls a product (also as the "uninstall"
// program it leaves in the product's directory).
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "setup/child_program.h"
#include "setup/command_line.h"
#include "setup/install_sequence.h"
#include "setup/install_state.h"
#include "setup/service_registration.h"
#include "setup/setup_codes.h"
#include "setup/setup_globals.h"
#include "setup/uninstall_sequence.h"

namespace {

// Shown when AnalyseParameter finds the command line unusable; main then exits with kSetupError.
void PrintUsage() {
  printf(" -i overwrite have installed file\n");
  printf(" -u uninstall this software\n");
  printf(" 'guid=' input this software guid(uninstall used)\n");
  printf("You input parameter error\n");
}

// Texts for the four comparison results; the other states print nothing here because CheckIniFile
// or CheckInstallState has already written their reason.
const char* CheckModeText(InstallState state) {
  switch (state) {
    case STATE_HIGHER_INSTALLED:
      return "Have installed the higher-version\n";
    case STATE_LOWER_INSTALLED:
      return "Have installed the lower-version\n";
    case STATE_SAME_INSTALLED:
      return "Have installed this software\n";
    case STATE_NOT_INSTALLED:
      return "Have not install this software\n";
    default:
      return "";
  }
}

// Installing reuses the check texts except for the same-version and not-installed states, whose
// wording differs when an installation is about to start.
const char* InstallModeText(InstallState state) {
  switch (state) {
    case STATE_SAME_INSTALLED:
      return "Have installed this product\n";
    case STATE_NOT_INSTALLED:
      return "Start to install ...\n";
    default:
      return CheckModeText(state);
  }
}

int Uninstall(const std::string& guid) {
  printf("Start to uninstall ...\n");
  const int code = UninstallProduct(guid);
  // UninstallProduct's code is returned unchanged, so an UninstallResult value becomes the exit
  // status.
  printf(code != 0 ? "Uninstall failed!\n" : "Uninstall successfully!\n");
  return code;
}

// An installed product is removed on request (no installation follows).
int OfferRemoval(InstallState state, const std::string& guid) {
  printf("Do you want to remove the installed one?(Y/(other key))\n");
  fflush(stdout);
  // Any character but y or Y, end of input included, keeps the installed product and returns the
  // state itself as exit status.
  const int answer = getchar();
  if (answer != 'y' && answer != 'Y') return state;
  // When the product's own uninstall program exists it is run instead, and its outcome is not
  // passed on: the state is returned either way.
  const std::string uninstaller = std::string(kInstallRoot) + guid + "/uninstall";
  if (access(uninstaller.c_str(), F_OK) == 0) {
    RunChildProgram(uninstaller);
    return state;
  }
  printf("Remove files ...\n");
  const int code = UninstallProduct(guid);
  if (code == 0) printf("Completely Removed!\n");
  return code;
}

int Install(const std::string& guid) {
  const InstallState state = CheckInstallState();
  printf("%s", InstallModeText(state));
  switch (state) {
    // Only a fresh installation checks libraries first; a missing one ends the run with
    // kSetupError before InstallProduct is called.
    case STATE_NOT_INSTALLED: {
      if (!CheckDependenciesLibrary()) return kSetupError;
      const int result = InstallProduct();
      if (result != 0) printf("Install failure!\n");
      return result;
    }
    case STATE_HIGHER_INSTALLED:
    case STATE_LOWER_INSTALLED:
    case STATE_SAME_INSTALLED:
      return OfferRemoval(state, guid);
    default:
      // An invalid package, a missing version and an unreadable registry end here, and the
      // unreadable registry is reported with STATE_NOT_INSTALLED's status.
      return ExitStatusOf(state);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!CheckCurrUser()) {
    printf("You should login as root user\n");
    return kSetupError;
  }
  // A failing ldconfig only warns; the run goes on.
  const int ldconfig = RunChildProgram("/sbin/ldconfig");
  if (ldconfig != 0) printf("Warning: /sbin/ldconfig failed (status %d)\n", ldconfig);

  std::string guid;
  InstallMode mode = INSTALL_MODE_INSTALL;
  switch (AnalyseParameter(argc, argv, &guid, &mode)) {
    case PARAMETERS_USABLE:
      break;
    case PARAMETERS_UNUSABLE:
      PrintUsage();
      return kSetupError;
    // A description that exists but does not load ends the run with the invalid-package status and
    // no usage text.
    case PARAMETERS_PACKAGE_UNREADABLE:
      return STATE_PACKAGE_INVALID;
  }
  switch (mode) {
    case INSTALL_MODE_UNINSTALL:
      return Uninstall(guid);
    case INSTALL_MODE_CHECK: {
      const InstallState state = CheckInstallState();
      printf("%s", CheckModeText(state));
      return ExitStatusOf(state);
    }
    case INSTALL_MODE_INSTALL:
      break;
  }
  return Install(guid);
}
