#pragma once
// The configuration folders of one test, for the tests of the settings folder, the INI reader and the
// settings files.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

// A test of its own configuration folders: XDG_CONFIG_DIRS at root/etc-xdg and XDG_CONFIG_HOME at
// root/home-config, in a fresh folder for each test, both restored afterwards.
class ConfigFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path().toStdString();
        if (const char* old = std::getenv("XDG_CONFIG_DIRS")) saved = old;
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedHome = old;
        SetXdg(root + "/etc-xdg");
        setenv("XDG_CONFIG_HOME", (root + "/home-config").c_str(), 1);
    }
    void TearDown() override {
        if (saved)
            setenv("XDG_CONFIG_DIRS", saved->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_DIRS");
        if (savedHome)
            setenv("XDG_CONFIG_HOME", savedHome->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    // XDG_CONFIG_DIRS for the rest of the test.
    static void SetXdg(const std::string& value) { setenv("XDG_CONFIG_DIRS", value.c_str(), 1); }

    // A file below root with these bytes; its path.
    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    QTemporaryDir tmp;
    std::string root;
    std::optional<std::string> saved;
    std::optional<std::string> savedHome;
};
