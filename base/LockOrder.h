// Lock order of the daemon, outermost first. Take only downward: while holding a lock,
// take only locks listed below it. Locks on one line are never held together.
// "a -> b" names the place where b is taken with a held.
//
// Threads: sys_sip_process (main thread, the SIP loop), orvik_msg_thread (the /talk omsg
// handlers), orvik_audio_thread, orvik_session_thread (call media), orvik_multicast_thread,
// orvik_venc_thread and the encoder threads, orvik_misc_thread, sip-resolver workers.
//
// SIP agent (daemon/sip/)
//  1. OrvikSipTalk::m_loop_lock (recursive). SIP loop, one pass at a time (run_until);
//     main thread during init(); ~OrvikSipTalk and the atexit halt take it and keep it.
//       -> m_reg_lock: run_once -> process -> SipRegistrar::process
//       -> call lock: supervise, process, on_event
//       -> SipContext: on_event -> MsgRouter::on_message (its answer), send_message,
//          process -> resolve_servers (the servers' names in the stacks' caches)
//       -> g_forward_lock, OrvikHost::m_lock, SlaveLink::m_lock: on_event -> MsgRouter's
//          handlers (the agent's observer, called without the call lock)
//       -> OrvikMulticast::m_mutex: run_once -> SlaveLink::process -> slave_request
//       -> OrvikHost::m_lock: run_once -> OrvikHost::expire
//          (both as periodic work main.cpp adds to the loop)
//  2. OrvikSipTalk::m_reg_lock. OrvikSipTalk::start() (main at start-up, orvik_msg_thread on
//     /talk/setid, orvik_multicast_thread on an address change); the loop in
//     SipRegistrar::process. Held around SipRegistrar::start / register_sip.
//       -> call lock: register_talk, register_sip, resume_sip_register take a CallGuard
//       -> m_notice_lock: the outermost CallGuard's destructor flushes the notices
//  3. OrvikSipTalk::m_notice_lock. flush_notices only; keeps the notices in order while
//     they are sent one omsg request after another.
//       -> call lock: only to swap out m_pending
//  4. OrvikSipTalk::m_call_lock (recursive; the call lock, taken as CallGuard). SIP loop,
//     orvik_msg_thread (invite, answer, hangup, stop_talk, send_dtmf), orvik_audio_thread
//     (busy tone: SipAudioLinks::stop_talk), and whoever holds m_reg_lock.
//       -> SipContext (lock_guard<SipContext>): registrar, send_invite, send_sdp_answer,
//          the INFO answer in on_event, invite -> talk_push -> send_message
//       -> g_forward_lock: invite
//       -> m_account_lock, SipRegistrar::m_cached_lock
//       -> MsgCenter::m_lock: invite -> the observer's call_placed -> MsgCenter::talk_push
//       -> the call media (OrvikMedia::m_loop_lock, m_switch_lock, OrvikSession::m_lock,
//          VideoEncoder::m_rtp_turn, AudioEncoder::m_lock...) through m_call
//  5. OrvikMulticast::m_mutex. orvik_multicast_thread (dispatch: the handlers run under it),
//     senders on other threads (discover, arp_query, broadcast_data, slave_request).
//       -> g_forward_lock, OrvikHost::m_lock, SlaveLink::m_lock,
//          m_account_lock (own_id -> talk_id)
//  6. OrvikHost::m_lock | SlaveLink::m_lock.
//       OrvikHost::m_lock -> m_account_lock (forward_ports -> talk_id)
//  7. SipContext::mutex_ (recursive; also lock_guard<SipContext> from daemon/).
//       -> SipTransport::mutex_, SipResolver::State::mutex
//       -> m_account_lock: OrvikSipTalk::send_message / send_invite -> set_route, set_contact
//       -> OrvikMedia::m_switch_lock: on_event INFO -> SipInfo::on_dtmf_info -> switch_video
//       -> AudioEncoder::m_lock and the other media locks under OrvikCallMedia::sdp()
//       (its CallGuard under it, in SipInfo, only re-enters a call lock already held)
//  8. SipTransport::mutex_.
//  9. Leaves: g_forward_lock | OrvikSipTalk::m_account_lock | SipRegistrar::m_cached_lock |
//     MsgCenter::m_lock | OSG::m_lock | SipResolver::State::mutex.
//
// Media (media/, platform/), below all of the above
// 10. OrvikMedia::m_loop_lock (with m_loop_done: stop_talk and reset wait on it).
// 11. OrvikMedia::m_camera_send_lock -> OrvikSession::m_lock (video session send).
// 12. OrvikSession::m_lock (recursive). The audio session's receive runs the telephone-event
//     callback under it -> OrvikMedia::m_switch_lock.
// 13. OrvikMedia::m_switch_lock -> MediaFeed::m_mutex (stop_feed, start_feed).
// 14. MediaFeed::m_mutex | Media::m_mutex -> ring_buffer::mutex.
// 15. VideoEncoder::m_rtp_turn (an encoder holds it while it packs one picture)
//       -> ring_buffer::mutex of the packet queue.
//     VideoEncoder::m_enc_lock -> MediaEncoder::m_key_lock (request_key_frame).
// 16. MediaPlayer::m_lock -> ing_ao::m_lock -> platform/audio_sim.cpp g_mutex.
//     ing_ao::m_lock guards the speaker's state (open, users, format, samples written); the
//     talk's and the player's writes and the reopen in another format all run under it.
//     ing_ai::m_lock -> g_mutex.
//     OrvikVi::m_lock -> platform/CameraVideo.cpp g_lock (cam_fs_*).
//     platform/CameraVideo.cpp EncChannel::lock -> g_lock (it is held while a stream is out
//     and during cam_enc_poll's wait for a frame).
// 17. Leaves: MediaEncoder::m_key_lock | AudioEncoder::m_lock | AudioDecoder::m_lock |
//     VideoDecoder::m_mutex | OrvikAudio::m_tx_lock | OrvikVi::m_led_lock |
//     OrvikMove::m_result_lock | SpeexAec::m_lock | AudioPrompt::m_lock |
//     avMedia::m_push_lock | avMedia::m_path_lock | CameraIvs.cpp g_lock.
//
// base/, below everything: SysConfig::m_write -> xml_path_mutex; ring_buffer::mutex,
// ThreadNames::mutex_ and xml_path_mutex (every xml_doc path walk) are leaves.
//
// Waiting while holding a lock:
//  - DNS: never under any lock. Names are looked up by the sip-resolver workers outside
//    SipResolver::State::mutex; SipContext only reads the answers (lookup_service,
//    add_dns_cache never block), so neither the loop nor /talk/setid waits for a look-up.
//  - omsg replies (up to 400 ms each): meant never to be waited for under the call lock.
//    Notices made under it are queued and sent by the outermost CallGuard after the lock is
//    released; the DND query of an INVITE is asked before the call lock is taken; MESSAGE
//    requests and the responses to ours reach MsgRouter (whose handlers wait for omsg
//    replies) before on_event takes the call lock. m_loop_lock, m_reg_lock and
//    m_notice_lock are held across omsg requests (the notice flush, the DND query,
//    /ui/key/mcu). Threads that must never block use omsg_post.
//  - Other threads: the media threads never wait for the call lock (OrvikCallVideo reads the
//    published busy() instead), so the call lock may wait for them, bounded: OrvikMedia
//    stop_talk and reset wait at most 250 ms for the session thread.
//  - The speaker: ing_ao::m_lock is held while a write waits for room in the device queue
//    (one device frame at most) and while a close or reopen waits for the queued frames to
//    play, so a reopen never comes between a write's check of the format and its frame.
//  - The network: SipContext and SipTransport are held while a TCP/TLS connect or a blocked
//    write waits, at most 2 s each (SipTransport io_timeout_ms).
#ifndef ORVIK_BASE_LOCKORDER_H
#define ORVIK_BASE_LOCKORDER_H
#endif
