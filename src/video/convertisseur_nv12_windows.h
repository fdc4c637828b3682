// The Direct3D 11 engine of the NV12 converter, and what the Media
// Foundation encoder builds its input samples from. Windows files only.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <mfobjects.h>

#include <array>
#include <atomic>
#include <memory>

#include "agent/com_windows.h"
#include "video/convertisseur_nv12.h"

namespace agent {

// The sample attribute under which a token rides on every input sample built
// on a target.
extern const GUID kJetonDePlace;

// Keeps a target counted as in use until the encoder transform lets go of
// the sample. Only IUnknown; the reference count may drop on the transform's
// own threads.
class JetonDePlace final : public IUnknown {
 public:
  // One reference, for the caller.
  static JetonDePlace* creer(std::shared_ptr<anneau_images::Anneau<3>> anneau, std::int32_t place);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** sortie) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

 private:
  JetonDePlace(std::shared_ptr<anneau_images::Anneau<3>> anneau, std::int32_t place)
      : tenue_(std::move(anneau), place) {}
  ~JetonDePlace() = default;

  std::atomic<ULONG> references_{1};
  PlaceTenue tenue_;
};

// Every Direct3D object of one converter. The GPU path fills the video
// fields; the CPU path the staging, context and buffer fields.
class MoteurD3d11 final : public MoteurNv12 {
 public:
  MoteurD3d11(ID3D11Device* peripherique, TailleImage encodee);
  ~MoteurD3d11() override;

  bool ouvrirEntree(video::Texture* texture) override;
  void fermerEntree() override;
  bool blit(std::int32_t place) override;
  void commencerChrono(int j) override;
  void terminerChrono(int j) override;
  Lecture lireDisjoint(int j, std::uint64_t& frequence, bool& disjoint) override;
  Lecture lireHorodatage(int j, bool fin, std::uint64_t& ticks) override;
  void signalerAchevement(int k) override;
  Lecture lireAchevement(int k, bool& fait) override;
  bool ouvrirCible(std::int32_t place, const std::uint8_t** donnees, std::size_t* pas) override;
  void fermerCible() override;
  TailleImage tailleDe(video::Texture* texture) override;
  bool creerTransit(TailleImage taille) override;
  void libererTransit() override;
  bool copierEtOuvrir(video::Texture* texture, const std::uint8_t** donnees,
                      std::size_t* pas) override;
  void fermerLecture() override;
  std::uint8_t* ouvrirTampon(std::size_t taille) override;
  void fermerTampon(bool garder, std::size_t longueur) override;
  void oublierTampon() override;
  bool tamponGarde() const override { return static_cast<bool>(tamponPrepare); }
  bool ouvrirTamponGarde(const std::uint8_t** donnees, std::size_t* longueur) override;
  void fermerTamponGarde() override;

  // The GPU set-up for BGRA `source`; false (logged) when the device offers
  // no usable video processor.
  bool initMoteurVideo(TailleImage source, bool& chronos, bool& achevements,
                       std::int32_t& traitements);

  video::Ref<ID3D11Device> peripherique;
  video::Ref<ID3D11Texture2D> transit;
  video::Ref<ID3D11DeviceContext> contexteProcesseur;
  video::Ref<ID3D11VideoDevice> videoDevice;
  video::Ref<ID3D11DeviceContext> contexte;
  video::Ref<ID3D11VideoContext> videoContext;
  std::array<video::Ref<ID3D11Query>, 4> disjoint, debut, fin;
  std::array<video::Ref<ID3D11Query>, 4> achevement;
  video::Ref<ID3D11VideoProcessorEnumerator> enumerateur;
  video::Ref<ID3D11VideoProcessor> processeur;
  std::array<video::Ref<ID3D11Texture2D>, 3> cibles;
  std::array<video::Ref<ID3D11VideoProcessorOutputView>, 3> vuesCibles;
  video::Ref<IMFMediaBuffer> tamponPrepare;
  video::Ref<ID3D11Texture2D> lectureEmpreinte;

 private:
  TailleImage encodee_;
  video::Ref<ID3D11VideoProcessorInputView> vueEntree_;
  video::Ref<IMFMediaBuffer> remplissage_;
  bool transitOuvert_ = false, cibleOuverte_ = false;
};

class FabriqueD3d11 final : public FabriqueMoteurNv12 {
 public:
  std::unique_ptr<MoteurNv12> moteurVideo(video::Appareil* peripherique, TailleImage source,
                                          TailleImage encodee, bool& chronos, bool& achevements,
                                          std::int32_t& traitements) override;
  std::unique_ptr<MoteurNv12> moteurProcesseur(video::Appareil* peripherique, TailleImage source,
                                               bool& transitRefuse) override;
};

// The engine of a converter made by FabriqueD3d11.
MoteurD3d11& moteurD3d11(ConvertisseurNv12& convertisseur);

// Input samples for the encoder transform. Each returns S_OK with one
// reference in *sortie, or a failure with *sortie null.
// A sample over target `place`, carrying its own token.
HRESULT echantillonDeCible(ConvertisseurNv12& convertisseur, std::int32_t place,
                           IMFSample** sortie);
// From a new texture: converted on the GPU path (the kept image becomes that
// target) or on the CPU path (the kept buffer).
HRESULT echantillonNouveau(ConvertisseurNv12& convertisseur, video::Texture* texture,
                           IMFSample** sortie);
// From the kept image, without a new capture.
HRESULT echantillonGarde(ConvertisseurNv12& convertisseur, IMFSample** sortie);

}  // namespace agent
