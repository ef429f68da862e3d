// The pool for blocking work (writing and syncing a file, waiting for a child) that must never
// run on an I/O thread. A coroutine hands the work over and resumes on its own executor once
// the work is done; destroying the pool waits for every job already handed over.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <utility>

namespace orvane::net {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 2) : pool_(threads) {}
  // Queued jobs still run: a job is a change the user made (a saved session), not a guess.
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` (a callable of no arguments returning nothing) on one of the pool's threads.
  // The awaiting coroutine keeps `work` alive until it resumes, and its executor counts as busy
  // meanwhile, so its io_context does not run out of work.
  template <class Work>
  boost::asio::awaitable<void> run(Work& work) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(Handover<Work>{&pool_, &work},
                                                                                      boost::asio::use_awaitable);
  }

 private:
  // Only pointers: built with GCC 12, an initiation that owned memory (a string, a shared
  // pointer) came out of the awaitable initiation freed twice.
  template <class Work>
  struct Handover {
    boost::asio::thread_pool* pool;
    Work* work;

    template <class Handler>
    void operator()(Handler handler) const {
      auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      boost::asio::post(*pool, [work = work, handler = std::move(handler), home = std::move(home)]() mutable {
        (*work)();
        boost::asio::dispatch(home, std::move(handler));
      });
    }
  };

  boost::asio::thread_pool pool_;
};

}  // namespace orvane::net
