// The hardware encoder channels of the two live streams: group and channel 0 carry H.264
// from frame-source record 0 of OrvikVi, group and channel 1 H.265 from record 1.
#pragma once

class OrvikVi;

// Target rate in the encoder's unit (kbit/s) for a picture size.
int aw_venc_bitrate(int width, int height);
// Groups and channels of the live records 0 and 1 of vi.
int aw_venc_create_groups(const OrvikVi& vi);
int aw_venc_open(const OrvikVi& vi);
void aw_venc_start(int channel);
void aw_venc_stop(int channel);
// Largest slice of an H.264 channel's pictures in bytes of its NAL unit (0: one slice per
// picture), from its next picture on; 0 or -1.
int aw_venc_set_slice_max_size(int channel, int bytes);
// One access unit into buf: the bytes copied, or -1 (time-out, failure, or an access unit
// larger than capacity, which is dropped whole).
int aw_venc_get_frame(int channel, int timeout_ms, unsigned char* buf, int capacity, int force_idr);
int aw_venc_close(const OrvikVi& vi);

struct CamEncStream;
// Copies the packs of a stream, unwrapping those that cross the end of its circular buffer;
// the bytes copied, or -1 when they do not fit into capacity.
int aw_venc_copy_packs(const CamEncStream& stream, unsigned char* buf, int capacity);
