#pragma once

#include <ostream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "W4BaseAPI.h"
#include "W4Variant.h"

namespace W4 {

// One request of the client, read from the channel and checked.
class Request {
public:
    enum Verb { Post = 0, Get = 1 };

    Request();
    // Reads and checks one request. Raises the channel's stream failure, the
    // decoder's error, or std::runtime_error naming the first failed check.
    void receive();

    bool valid() const;
    const std::string& hostId() const;
    const std::string& messageId() const;
    const std::string& objectId() const;
    Verb verb() const;
    const std::string& attrName() const;
    const Variant& args() const;
    const boost::posix_time::ptime& timestamp() const;

    friend std::ostream& operator<<(std::ostream& stream, const Request& request);

private:
    bool m_valid = false;
    std::string m_hostId;
    std::string m_messageId;
    std::string m_objectId;
    Verb m_verb = Post;
    std::string m_attrName;
    Variant m_args;
    boost::posix_time::ptime m_timestamp;
};

} // namespace W4
