#pragma once

#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

// Thrown as a bare value by TtlCounter.
enum class TtlCounterErrors {
    EmptyHostList = 0,
    TtlExhausted = 1,
};

// The UTM host list of one authorization with a try counter per host: the front host is the
// current one; it is tried until its tries are used up, then moved to the back with fresh tries.
class TtlCounter {
public:
    static constexpr std::uint8_t TriesPerHost = 5;

    explicit TtlCounter(QList<QString> const& hosts);

    // The host to probe next, taking one try from it (nothing is counted with a single host).
    QString getUrl();
    QString getUrlWithoutDecrement() const;
    void decreaseTtl();
    void moveFrontToBack();
    bool moreThanOneHost() const;
    std::size_t hostCount() const;
    // How often a host has gone to the back so far: a multiple of the host count marks the
    // end of a full round of the list.
    std::size_t frontMoves() const;

private:
    std::deque<std::pair<QString, std::uint8_t>> hosts;
    std::size_t moves = 0;
};
