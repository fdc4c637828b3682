// The Direct3D 11 video-processor calls shared by the NV12 converter and the
// GPU rescaler: progressive content at optimal speed, one input view per
// frame, one blit of one stream. Windows files only.
#pragma once

#include <windows.h>
#include <d3d11.h>

namespace video {

inline HRESULT creerEnumerateurVitesse(ID3D11VideoDevice* v, UINT largeurEntree, UINT hauteurEntree,
                                       UINT largeurSortie, UINT hauteurSortie,
                                       ID3D11VideoProcessorEnumerator** sortie) {
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC c{};
  c.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  c.InputFrameRate = {0, 0};
  c.InputWidth = largeurEntree;
  c.InputHeight = hauteurEntree;
  c.OutputFrameRate = {0, 0};
  c.OutputWidth = largeurSortie;
  c.OutputHeight = hauteurSortie;
  c.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  return v->CreateVideoProcessorEnumerator(&c, sortie);
}

inline HRESULT creerVueEntree(ID3D11VideoDevice* v, ID3D11Texture2D* texture,
                              ID3D11VideoProcessorEnumerator* e, ID3D11VideoProcessorInputView** sortie) {
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC d{};
  d.FourCC = 0;
  d.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  d.Texture2D.MipSlice = 0;
  d.Texture2D.ArraySlice = 0;
  return v->CreateVideoProcessorInputView(texture, e, &d, sortie);
}

// Output frame 0, one enabled stream: output index 0, input frame 0, no past
// or future frames.
inline HRESULT bliterUnFlux(ID3D11VideoContext* c, ID3D11VideoProcessor* p,
                            ID3D11VideoProcessorOutputView* sortie, ID3D11VideoProcessorInputView* entree) {
  D3D11_VIDEO_PROCESSOR_STREAM flux{};
  flux.Enable = TRUE;
  flux.OutputIndex = 0;
  flux.InputFrameOrField = 0;
  flux.PastFrames = 0;
  flux.FutureFrames = 0;
  flux.pInputSurface = entree;
  return c->VideoProcessorBlt(p, sortie, 0, 1, &flux);
}

}  // namespace video
