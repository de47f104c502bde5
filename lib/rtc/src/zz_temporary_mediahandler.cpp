// Pass-through media handler chain until the media branch brings src/mediahandler.cpp.
#include "rtc/mediahandler.hpp"

namespace rtc {

void MediaHandler::outgoing(message_vector&, const message_callback&) {}
void MediaHandler::incoming(message_vector&, const message_callback&) {}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard<std::mutex> lock(m_nextMutex);
    m_next = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const {
    std::lock_guard<std::mutex> lock(m_nextMutex);
    return m_next;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
    // The shared_ptr in current keeps each handler alive during the walk, while next() locks just
    // one link at a time.
    auto current = shared_from_this();
    while (auto n = current->next()) current = n;
    return current;
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    outgoing(messages, send);
    // n owns the next handler for the whole call, so a setNext on another thread cannot destroy it
    // midway.
    if (auto n = next()) n->outgoingChain(messages, send);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    // The rest of the chain runs before this handler, so the last one sees received messages
    // first.
    if (auto n = next()) n->incomingChain(messages, send);
    incoming(messages, send);
}

}  // namespace rtc
